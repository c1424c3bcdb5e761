// The host that mounts a file-system snapshot: the client itself, or the first data-access node of
// a NAS or non-NDMP client; refusals that leave the request's default mount host; the job option
// a restore job is given; and the application id of a subclient the request names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appmanager/App_MiscOptions.h"
#include "appmanager/ClientApplicationList.h"
#include "appmanager/KESKClient.h"
#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using databrowse::BrowseAdvConfigLiveBrowse;
using databrowse::FsLiveBrowseParams;
using IdxTest::MountPointItem;
using IdxTest::PlayedIndex;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using KeskEntities::ClientEntity;
using KeskEntities::GenericEntity;

// Plays two backup jobs of one mount point into an index, then asks the app object which client
// should mount the snapshot for a given request. The answer comes back in two parts, a returned
// error and a live-browse configuration filled through a pointer, so the tests check both
// together. The request supplies the type, the client and the restore job, the image supplies the
// backup job, and the application id selects the list of data-access nodes. Client records, node
// lists and job options sit in static stores, so the fixture clears them before and after each
// test.
constexpr int64_t kOrbin = 7;
constexpr int kAppId = 310;
constexpr int64_t kPlainClient = 21;
constexpr int64_t kNasClient = 22;
constexpr int64_t kNonNdmpClient = 23;
// SetUp stores no record under this id, so looking it up must fail.
constexpr int64_t kUnknownClient = 24;
constexpr int64_t kNamelessHostClient = 25;
constexpr uint64_t kPlainJob = 1;
constexpr uint64_t kBlockLevelJob = 2;

// In rows where errNo is not 0 the host fields stay blank and are not compared; the test instead
// requires that the configuration has neither field.
struct Expected {
    int errNo = 0;  // 0: success
    std::string text;
    int64_t hostId = 0;
    std::string hostName;   // configuration field 1's client name
    std::string hostText;   // configuration field 2
};

class MountHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESKClient::ClearRecords();
        ClientApplicationList::ClearBackupConfigNodes();
        App_MiscOptions::Clear();
        // Each record gives the client name, the host name and two flags: the first flag is true
        // only for the NAS client, the second only for the non-NDMP client.
        KESKClient::SetRecord(kPlainClient, {"client21", "host21.example", false, false});
        KESKClient::SetRecord(kNasClient, {"filer22", "filer22.example", true, false});
        KESKClient::SetRecord(kNonNdmpClient, {"client23", "host23.example", false, true});
        KESKClient::SetRecord(kNamelessHostClient, {"client25", "", false, false});
        for (int64_t proxy : {31, 32, 33}) {
            const std::string id = std::to_string(proxy);
            KESKClient::SetRecord(proxy, {"proxy" + id, "proxy" + id + ".example", false, false});
        }
        // The NAS client's subclient names three data-access nodes; the non-NDMP client's none.
        App::BackupConfigurationNodes nodes;
        // The order of adding matters: 31 goes in first, and the tests expect exactly that node to
        // be chosen.
        for (int64_t proxy : {31, 32, 33}) {
            auto node = nodes.edit(App::BackupConfigurationNodes::kDataAccessNodes).add();
            node.set(GenericEntity::kClientId, proxy);
            node.set(GenericEntity::kClient, "proxy" + std::to_string(proxy));
        }
        std::string xml;
        ASSERT_EQ(nodes.serialize(xml, false), 0);
        // The list is stored for the pair of kOrbin and kAppId only. A lookup with kAppId + 1
        // therefore finds no nodes, which the non-NDMP row relies on.
        ClientApplicationList::SetBackupConfigNodesXML(ApplicationId(kOrbin, kAppId), xml);

        PlayedJob plain;
        plain.jobId = kPlainJob;
        plain.items = {MountPointItem("/s/a")};
        ASSERT_TRUE(m_index.Play(plain).IsSuccess());
        // Copying the plain job keeps the mount point and the subclient the same, so a different
        // answer for this job can only stem from the id, type or time changed below.
        PlayedJob blockLevel = plain;
        blockLevel.jobId = kBlockLevelJob;
        blockLevel.backupType = 0x40 | 0x2;
        blockLevel.backupTime += 100;
        ASSERT_TRUE(m_index.Play(blockLevel).IsSuccess());
    }
    void TearDown() override {
        KESKClient::ClearRecords();
        ClientApplicationList::ClearBackupConfigNodes();
        App_MiscOptions::Clear();
    }

    // The image table's cursor on the image of job.
    ImageTableCursor* ImageOf(uint64_t job) {
        ImageTable* images = m_index.View()->GetCommonView()->GetImageTable();
        // The scan runs over image ids while the search is by job, so it steps row by row from id
        // 0. If no image belongs to the job, the loop ends on a cursor that is not OK.
        ImageTableCursor* image = images->ScanByImageId(0);
        while (image->IsOK() && image->GetJobId() != job) ++*image;
        return image;
    }

    // The type goes into the entity's kAppId field, which is not the subclient's application id;
    // that one is passed to DetectMountZMForFSDax as a separate argument.
    static RequestBuilder RequestOf(int64_t appType, int64_t clientId) {
        RequestBuilder request = RequestBuilder::Restore("/s/a");
        auto entity = request.Get().edit(databrowse::BrowseRequest::kEntity);
        entity.set(GenericEntity::kAppId, appType);
        entity.set(GenericEntity::kClientId, clientId);
        entity.set(GenericEntity::kInstallationId, kOrbin);
        // 555 is the restore job, not one of the played backup jobs. Since it matches neither of
        // them, finding it in a recorded option proves that it was taken from the request's
        // target.
        request.Get()
            .edit(databrowse::BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kJob, 555);
        return request;
    }

    // The test framework builds a new fixture object for each test, so SetUp plays the two jobs
    // into a newly constructed index each time.
    PlayedIndex m_index{29, "snapshot-mount-host"};
};

// Some rows would fail more than one check, which pins the order of the checks. The block-level
// row also has type 13 but must give the block-level text, and the type 13 row also has an unknown
// client but must give the text about the type. Swapping the checks would change these messages.
TEST_F(MountHostTest, ChoosesTheClientOrItsFirstDataAccessNodeOrRefuses) {
    struct Case {
        const char* name;
        uint64_t job;
        int64_t appType;
        int64_t clientId;
        Expected expected;
        int appId = kAppId;  // kAppId: the subclient whose configuration names three nodes
    };
    // The plain client's row runs with kAppId too, so three nodes are on record for it, yet it
    // must get itself back: having nodes does not by itself move the mount elsewhere.
    const std::vector<Case> cases = {
        {"a client that mounts its own snapshot", kPlainJob, 29, kPlainClient,
         {0, "", kPlainClient, "client21", "host21.example"}},
        {"a NAS client: its first node", kPlainJob, 29, kNasClient, {0, "", 31, "proxy31", "proxy31.example"}},
        {"a non-NDMP client without nodes", kPlainJob, 29, kNonNdmpClient,
         {1359, "Unable to get backup data access node list", 0, "", ""}, kAppId + 1},
        {"block level, before anything else", kBlockLevelJob, 13, kNasClient,
         {1359, "For block level backup use default ZM", 0, "", ""}},
        {"a NAS agent's type, before its client", kPlainJob, 13, kUnknownClient,
         {1359, "For non-FS/DB Dax use default ZM", 0, "", ""}},
        {"an unknown client", kPlainJob, 29, kUnknownClient, {1, "Failed to detect client/mangled name", 0, "", ""}},
        {"a client without a host name", kPlainJob, 29, kNamelessHostClient,
         {1, "Failed to detect client/mangled name", 0, "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder request = RequestOf(c.appType, c.clientId);
        ImageTableCursor* image = ImageOf(c.job);
        ASSERT_TRUE(image->IsOK());
        BrowseAdvConfigLiveBrowse config;
        // Block level is 0 here in every row, so the block-level refusal cannot come from this
        // field.
        config.set(BrowseAdvConfigLiveBrowse::kBlockLevel, 0);
        KeskError err = m_index.App().DetectMountZMForFSDax(request.Get(), *image, c.appId, false, &config);
        // A refusal must leave both fields absent, not merely empty, so that a half-made choice
        // cannot replace the default mount host.
        if (c.expected.errNo != 0) {
            EXPECT_EQ(err.GetErrNo(), c.expected.errNo);
            EXPECT_EQ(err.GetText(), c.expected.text);
            EXPECT_FALSE(config.has(BrowseAdvConfigLiveBrowse::kClient));
            EXPECT_FALSE(config.has(BrowseAdvConfigLiveBrowse::kHost));
            continue;
        }
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kClient).get(ClientEntity::kClientId), c.expected.hostId);
        EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kClient).get(ClientEntity::kClientName), c.expected.hostName);
        EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kHost), c.expected.hostText);
    }
    // One check after the loop covers all rows, because SetUp emptied the store and nothing clears
    // it in between.
    EXPECT_TRUE(App_MiscOptions::Recorded().empty());  // a browse sets no job option
}

TEST_F(MountHostTest, ARestoreJobIsToldItsMountHostWithTheArchiveFileNumberUnsigned) {
    RequestBuilder request = RequestOf(29, kNasClient);
    BrowseAdvConfigLiveBrowse config;
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number. Passed through a signed 32-bit
    // type it would normally print as -1, so the text compared below reveals a wrong conversion.
    config.edit(BrowseAdvConfigLiveBrowse::kParams).set(FsLiveBrowseParams::kAfileNumber, int64_t{4294967295});
    ASSERT_TRUE(m_index.App().DetectMountZMForFSDax(request.Get(), *ImageOf(kPlainJob), kAppId, true, &config).IsSuccess());
    const std::vector<App_MiscOptions::Option> options = App_MiscOptions::Recorded();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].jobId, 555);
    EXPECT_EQ(options[0].optionType, 45);
    // The option names the chosen node, 31, and not the request's own client, 22.
    EXPECT_EQ(options[0].clientId, 31);
    EXPECT_EQ(options[0].value, "4294967295");
    EXPECT_EQ(options[0].orbinId, static_cast<uint32_t>(kOrbin));

    // A job manager that refuses the option does not fail the choice.
    App_MiscOptions::SetRefusal(5);
    // A new configuration is used because the first one already holds the host; reusing it would
    // hide a choice that was never made.
    BrowseAdvConfigLiveBrowse refused;
    EXPECT_TRUE(m_index.App().DetectMountZMForFSDax(request.Get(), *ImageOf(kPlainJob), kAppId, true, &refused).IsSuccess());
    EXPECT_EQ(refused.get(BrowseAdvConfigLiveBrowse::kHost), "proxy31.example");
}

TEST_F(MountHostTest, ApplicationIdOfASubclientGuidWithOrWithoutDashes) {
    RequestBuilder request = RequestBuilder::Browse("/s");
    auto subclients = request.Get()
                          .edit(databrowse::BrowseRequest::kTarget)
                          .edit(databrowse::IndexTargetInfo::kIndexTarget)
                          .edit(databrowse::IndexTarget::kIndexDbInfo)
                          .edit(databrowse::IndexDBInfo::kSubclients);
    // The unreadable entry comes first, so the lookup has to get past it to reach the second. Its
    // application id of 1 would show up in the results if it were ever matched.
    auto first = subclients.add();
    first.set(databrowse::SubclientInfo::kGuid, "not a guid");
    first.set(databrowse::SubclientInfo::kAppId, 1);
    auto second = subclients.add();
    second.set(databrowse::SubclientInfo::kGuid, "a1b2c3d4-0000-1111-2222-333344445555");
    second.set(databrowse::SubclientInfo::kAppId, 77);
    IdxFSApp& app = m_index.App();
    // The stored guid has dashes and small letters, while this one has neither, so the match must
    // be on the value and not on the text.
    EXPECT_EQ(app.GetAppIdFromBrowseReq(request.Get(), BinGuidStr_t(std::string("A1B2C3D4000011112222333344445555"))), 77);
    EXPECT_EQ(app.GetAppIdFromBrowseReq(request.Get(), BinGuidStr_t(std::string("a1b2c3d4-0000-1111-2222-333344445555"))), 77);
    // Only the first digit differs from the stored guid. The result for no match is 0, not an
    // error.
    EXPECT_EQ(app.GetAppIdFromBrowseReq(request.Get(), BinGuidStr_t(std::string("b1b2c3d4000011112222333344445555"))), 0);
    EXPECT_EQ(app.GetAppIdFromBrowseReq(request.Get(), BinGuidStr_t()), 0);  // the unreadable entry matches nothing
}

}  // namespace
}  // namespace I2
