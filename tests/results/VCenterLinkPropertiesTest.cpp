// A vCenter entry completed from the index of the machine it links to, end to end: the vCenter
// index and the machine's index are built by playback, the machine's in an index home of its own
// registered as another index server; the entry's item is formed by the vCenter formatter, whose
// find runs through the index client's loopback on that server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/BrowseRoad.h"
#include "core/IdxUnixFSApp.h"
#include "core/VersionFilters.h"
#include "core/WorkerAppMaker.h"
#include "framework/BrowseResponseHandler.h"
#include "idxclient/IdxDbInfoCache.h"
#include "idxclient/IdxSrvClient.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/AppResponseFormatters.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseRequest;
using databrowse::IndexDBInfo;
using databrowse::IndexTarget;
using IdxMetadata::IdxMetaData;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using Utils::IdxDbInfoCache;
using Utils::IdxSrvrInfo;

// The app type both indexes are played with, the machine's as well as the vCenter's. The type
// under which the machine's servers are looked up is the next constant.
constexpr uint32_t kUnixAppType = 29;
// Part of the key that Servers and SetFailure store answers under, and the app id the first test
// expects in the find's entity, so the literal 106 there has to follow this value.
constexpr unsigned int kMachineAppType = 106;
constexpr const char* kMachineBackupSet = "vmbs";
constexpr const char* kMachineServer = "machine-server";
constexpr const char* kSession = "S1";
// The served session id, the machine's backup set and a fixed suffix, joined: S1 + vmbs +
// _browseViewLink. The find carries it both as session id and as worker id, and TearDown closes
// the cache under it, so a change to kSession or kMachineBackupSet must be repeated here.
constexpr const char* kLinkSession = "S1vmbs_browseViewLink";
constexpr int64_t kBackupTime = 1700000000;
// 1699999223, a value that neither job uses as its backup time, so finding it in an entry's item
// shows that it came from the machine's file.
constexpr int64_t kMachineFileTime = kBackupTime - 777;
constexpr int64_t kMachineFileSize = 4321;
// Differs from the 0 of /vm1 and the 5 of /vm2, so the disk number alone tells whose link
// properties an item holds.
constexpr int64_t kMachineDisk = 3;

// /C/x.txt is the file the entries link to. /C/y.txt is there for kTwoItems, as a second item
// whose size of 10 would show if the wrong one were taken.
PlayedJob MachineJob() {
    PlayedJob job;
    job.backupTime = kBackupTime;
    PlayedItem file = IdxTest::FileItem("/C/x.txt", kMachineFileSize);
    file.modTime = kMachineFileTime;
    file.linkDisk = kMachineDisk;
    job.items = {IdxTest::FolderItem("/C"), file, IdxTest::FileItem("/C/y.txt", 10)};
    return job;
}

// The linked path has no leading slash, while the find is expected to ask for /C/x.txt. A linkDisk
// of 0 stands for an entry without link properties, which makes the formatter ask the machine;
// another value keeps it from asking.
PlayedItem Entry(const std::string& path, int64_t linkDisk) {
    PlayedItem entry = IdxTest::FileItem(path, 0);
    entry.extraFlags = VersionFlags::kViewLink;
    entry.linkedBackupSet = kMachineBackupSet;
    entry.linkedPath = "C/x.txt";
    entry.linkDisk = linkDisk;
    return entry;
}

PlayedJob VCenterJob() {
    PlayedJob job;
    job.backupTime = kBackupTime + 3600;
    job.items = {Entry("/vm1", 0), Entry("/vm2", 5)};
    return job;
}

// How the machine's index answers the find, and the requests it was asked.
struct MachineAnswer {
    // kFound answers with the requested path, kNothing succeeds without sending an item, kTwoItems
    // adds /C/y.txt after the requested path, and kFail returns an error before the database is
    // opened.
    enum Mode { kFound, kNothing, kTwoItems, kFail } mode = kFound;
    std::vector<BrowseRequest> requests;
    std::string openError;  // the failure of opening the machine's database, if any
};
// The app maker is a plain function that gets nothing but an app type, so the test's state reaches
// the application through this pointer. It is set between SetUp and TearDown, and MachineApp
// dereferences it without a check.
MachineAnswer* g_machine = nullptr;

// The machine's application: it answers the find from its own index (the item of the requested
// path, as the find answers it once it is built), reading the database the request names.
class MachineApp : public IdxUnixFSApp {
public:
    bool IsCrossComponentBrowse(BrowseRequest*) override { return false; }
    KeskError ProcessBrowseRequest(BrowseRequest& request, BrowseResponseHandler* handler) override {
        // Recorded before the failure mode is looked at, so a find that fails still counts as one
        // that reached the machine.
        g_machine->requests.push_back(request);
        if (g_machine->mode == MachineAnswer::kFail) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The machine is gone");
        const auto indexDb = request.get(BrowseRequest::kTarget)
                                 .get(databrowse::IndexTargetInfo::kIndexTarget)
                                 .get(IndexTarget::kIndexDbInfo);
        // Both names come from the request and not from constants, so a find that names the wrong
        // database fails here. With the expected request both are vmbs, which is the vmbs/vmbs
        // directory that SetUpTestSuite fills.
        KeskError err = OpenDb(db_params_t(indexDb.get(IndexDBInfo::kBackupSet),
                                           indexDb.get(IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb)),
                               DBMODE_READ);
        if (err.IsError()) {
            // The formatter reports success even when the find fails, so the error is kept here
            // for the test to print; otherwise just the missing properties would show.
            g_machine->openError = err.AsString();
            return err.Push(IDX_HERE);
        }
        // Answer returns from several places. Keeping it a separate method lets the database be
        // closed on each of those paths before the outcome is returned.
        err = Answer(request, handler);
        (void)CloseDb();  // the answer's outcome is what counts
        return err;
    }

private:
    KeskError Answer(BrowseRequest& request, BrowseResponseHandler* handler) {
        FSView* view = nullptr;
        KeskError err = OpenFsView("default", "1", view);
        if (err.IsError()) return err.Push(IDX_HERE);
        std::vector<std::string> paths;
        // With kNothing the list stays empty, the loop below does not run, and the find succeeds
        // without handing over an item.
        if (g_machine->mode != MachineAnswer::kNothing) {
            // Reads the first path without checking the count, so the find must carry at least one
            // path in the modes that reach this line.
            paths.push_back(request.get(BrowseRequest::kPaths)[0].get(databrowse::BrowsePath::kPath));
        }
        if (g_machine->mode == MachineAnswer::kTwoItems) paths.push_back("/C/y.txt");
        VersionFilters_t filters;
        FSAppResponseFormatter formatter('/', filters, &request);
        for (const std::string& path : paths) {
            // Starts from the largest possible order value and steps down, which puts the cursor
            // on the highest-ordered version of the node.
            VersionTableCursor* cursor =
                view->GetVersionTable()->SearchByNodeOrderBy(view->PathExists(path), ~0ull, kCompareNextDown);
            // A path the index does not hold is an error that names it, which keeps it apart from
            // the deliberate empty answer of kNothing.
            if (!cursor->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No [%s]", path.c_str());
            BrowseData item;
            err = formatter.FormResponseItem(view, *cursor, item);
            if (err.IsError()) return err.Push(IDX_HERE);
            err = handler->HandleDataQueryResult("find", item);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        return KeskError();
    }
};

// Has the signature SetAppMakerForTests takes. It makes a MachineApp whatever type is asked for
// and just passes the type on.
IdxCTreeApp* MakeMachineApp(unsigned long appType) {
    auto* app = new MachineApp();
    app->setAppType(appType);
    return app;
}

class VCenterLinkPropertiesTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        // The machine's index, played in a home of its own and moved to the home of its server,
        // where its database is named after the machine's backup set.
        s_machineHome = std::make_unique<IdxTest::ScratchDirectory>("machine-home");
        {
            // The copy below is made inside this block, while the played index and its home still
            // exist; the object is gone before the vCenter's index is played.
            IdxTest::PlayedIndex machine(kUnixAppType, "machine-index");
            KeskError err = machine.Play(MachineJob());
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            const std::filesystem::path from = machine.Home() + "/" + IdxTest::PlayedIndex::kBackupSet + "/" +
                                               IdxTest::PlayedIndex::kDbName;
            // The first vmbs is the backup set's directory, the second the database's. Both must
            // equal the names the find sends, or OpenDb looks elsewhere.
            const std::filesystem::path to = s_machineHome->path() + "/" + kMachineBackupSet + "/" + kMachineBackupSet;
            // The target has to exist before the copy: a recursive copy into an existing directory
            // puts the contents of the source straight into it, which is how the database changes
            // its name from kDbName to vmbs.
            std::filesystem::create_directories(to);
            std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        }
        PlaySuiteIndex(kUnixAppType, "vcenter-index", {VCenterJob()});
        IdxSrvClient::RegisterServer(kMachineServer, s_machineHome->path());
    }
    static void TearDownTestSuite() {
        // Unregistered first, so that the server name never points at a home that has been
        // removed.
        IdxSrvClient::UnregisterServer(kMachineServer);
        PlayedIndexSuite::TearDownTestSuite();
        s_machineHome.reset();
    }
    void SetUp() override {
        PlayedIndexSuite::SetUp();
        // A fatal assertion in the base's SetUp ends that function alone, so without this check
        // the rest would run on a suite that is not ready.
        if (HasFatalFailure()) return;
        m_request.set(BrowseRequest::kOpType, 0);
        m_request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, kSession);
        // Set before the maker is installed, since an application made by it uses the pointer at
        // its first request.
        g_machine = &m_machine;
        SetAppMakerForTests(&MakeMachineApp);
        Servers({kMachineServer});
    }
    void TearDown() override {
        // The maker, the pointer and the info cache outlive a test, so each is reset here. The
        // link session is closed as well, because the next test's find uses the same session id.
        SetAppMakerForTests(nullptr);
        g_machine = nullptr;
        IdxDbInfoCache::Instance()->Clear();
        (void)CloseCacheForSession(kLinkSession);
    }

    // Sets the answer to the lookup of the machine's index servers. An empty list is a successful
    // lookup that finds none, unlike the error SetFailure stores.
    static void Servers(const std::vector<std::string>& names) {
        std::vector<IdxSrvrInfo> servers;
        for (const std::string& name : names) servers.push_back(IdxSrvrInfo{name});
        IdxDbInfoCache::Instance()->SetServers(kMachineBackupSet, kMachineBackupSet, kMachineAppType, servers);
    }

    // The entry's item as the vCenter formatter forms it; its formation always succeeds.
    BrowseData EntryItem(const std::string& path) {
        VCenterAppResponseFormatter formatter('/', m_filters, &m_request);
        BrowseData item;
        KeskError err = formatter.FormResponseItem(m_view, Newest(path), item);
        // A non-fatal check, because gtest's ASSERT macros work only in functions that return
        // void.
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return item;
    }
    static std::unique_ptr<IdxTest::ScratchDirectory> s_machineHome;
    VersionFilters_t m_filters;
    // gtest builds a new fixture object for each test, so the request and the machine's answer
    // start fresh, while the machine's home is static and shared by the suite.
    BrowseRequest m_request;
    MachineAnswer m_machine;
};

std::unique_ptr<IdxTest::ScratchDirectory> VCenterLinkPropertiesTest::s_machineHome;

int64_t LinkDiskOf(const BrowseData& item) {
    return item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata).get(IdxMetaData::kVmInfo).get(
        IdxMetadata::VmMetadata::kDisk);
}

// The size is held twice in an item, as its own field and in the indexing metadata. The first test
// checks both, so an update of one alone is noticed.
int64_t FileMetadataSizeOf(const BrowseData& item) {
    return item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata).get(IdxMetaData::kIndexing).get(
        IdxMetadata::IndexingMetadata::kSize);
}

TEST_F(VCenterLinkPropertiesTest, AnEntryTakesTheMachineItemsTimeSizeAndLinkProperties) {
    // What the served request carries that the find must not: a restore marker, a client, view
    // ids, options, a subclient of the vCenter's own database and an entity of its own.
    m_request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(IndexTarget::kFlags)
        .set(databrowse::RequestMode::kRestore, 1);
    // An editor into m_request: the sets below change the request itself, so they must come before
    // it is serialized for the later comparison.
    auto target = m_request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    target.set(IndexTarget::kLinkSource, "source");
    target.set(IndexTarget::kLinkOrigin, "origin");
    target.set(IndexTarget::kApplicationType, 200107);
    target.edit(IndexTarget::kIndexDbInfo).edit(IndexDBInfo::kSubclients).add().set(databrowse::SubclientInfo::kGuid, "g");
    m_request.edit(BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientId, 9);
    m_request.edit(BrowseRequest::kAdvancedConfig).edit(databrowse::BrowseAdvancedConfig::kViews).push_back("v1");
    m_request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kOption14, 1);
    m_request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kOption44, 1);
    m_request.edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kInstallationId, 7);
    // The served path differs from the linked one, so the single path expected in the find shows
    // that the list was replaced and not appended to.
    m_request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, "/");
    std::string servedBefore;
    ASSERT_EQ(m_request.serialize(servedBefore, false), 0);

    const BrowseData item = EntryItem("/vm1");
    EXPECT_TRUE(m_machine.openError.empty()) << m_machine.openError;
    EXPECT_EQ(item.get(BrowseData::kMtime), kMachineFileTime);
    EXPECT_EQ(item.get(BrowseData::kSize), kMachineFileSize);
    EXPECT_EQ(FileMetadataSizeOf(item), kMachineFileSize);
    EXPECT_EQ(LinkDiskOf(item), kMachineDisk);

    // The find, field by field.
    ASSERT_EQ(m_machine.requests.size(), 1u);
    // The machine kept a copy of the request as it arrived, which makes it possible to inspect the
    // find after the formatter has returned.
    const BrowseRequest& asked = m_machine.requests[0];
    EXPECT_EQ(asked.get(BrowseRequest::kOpType), 1);
    EXPECT_EQ(asked.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid), kLinkSession);
    const auto paths = asked.get(BrowseRequest::kPaths);
    ASSERT_EQ(paths.size(), 1u);
    // The entry stores C/x.txt; the find asks for it with the leading slash added.
    EXPECT_EQ(paths[0].get(databrowse::BrowsePath::kPath), "/C/x.txt");
    const auto advanced = asked.get(BrowseRequest::kAdvancedConfig);
    EXPECT_EQ(advanced.get(databrowse::BrowseAdvancedConfig::kOption7), 2);
    EXPECT_EQ(advanced.get(databrowse::BrowseAdvancedConfig::kOption8), 10);
    EXPECT_EQ(advanced.get(databrowse::BrowseAdvancedConfig::kView), "default");
    EXPECT_TRUE(advanced.get(databrowse::BrowseAdvancedConfig::kViews).empty());
    const auto options = asked.get(BrowseRequest::kOptions);
    EXPECT_EQ(options.get(databrowse::BrowseOptions::kOption14), 0);
    EXPECT_EQ(options.get(databrowse::BrowseOptions::kOption44), 0);
    // The served request's client is gone (the browse handler names its own server's client).
    EXPECT_FALSE(asked.get(BrowseRequest::kClient).has(KeskEntities::ClientEntity::kClientId));

    const auto details = asked.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
    EXPECT_EQ(details.get(IndexTarget::kFlags).get(databrowse::RequestMode::kRestore), 0);
    EXPECT_EQ(details.get(IndexTarget::kLinkSource), "");
    EXPECT_EQ(details.get(IndexTarget::kLinkOrigin), "");
    // The served request said 200107, so this value was set for the find and not carried over.
    EXPECT_EQ(details.get(IndexTarget::kApplicationType), 200108);
    EXPECT_EQ(details.get(IndexTarget::kWorkerId), kLinkSession);
    EXPECT_EQ(details.get(IndexTarget::kIndexServer), kMachineServer);
    // The served request named no index database in its list: the find's first entry is added.
    const auto entries = details.get(IndexTarget::kIndexDbInfos);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].get(IndexDBInfo::kIndexServer), kMachineServer);
    EXPECT_EQ(entries[0].get(IndexDBInfo::kBackupSet), kMachineBackupSet);
    EXPECT_EQ(entries[0].get(IndexDBInfo::kEngineType), 1);
    EXPECT_EQ(entries[0].get(IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb), kMachineBackupSet);
    const auto indexDb = details.get(IndexTarget::kIndexDbInfo);
    EXPECT_EQ(indexDb.get(IndexDBInfo::kIndexServer), kMachineServer);
    EXPECT_EQ(indexDb.get(IndexDBInfo::kBackupSet), kMachineBackupSet);
    EXPECT_EQ(indexDb.get(IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb), kMachineBackupSet);
    EXPECT_EQ(indexDb.get(IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kView), "default");
    EXPECT_EQ(indexDb.get(IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kComponent), "");
    EXPECT_TRUE(indexDb.get(IndexDBInfo::kSubclients).empty());

    const auto entity = asked.get(BrowseRequest::kEntity);
    EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kAppId), 106);
    EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kBackupSetGuid), kMachineBackupSet);
    EXPECT_EQ(entity.get(KeskEntities::GenericEntity::kSubclientId), -1);
    // Tested with has, since reading the field would not tell an unset id from a default one.
    EXPECT_FALSE(entity.has(KeskEntities::GenericEntity::kInstallationId));

    // The served request is as it was.
    std::string servedAfter;
    ASSERT_EQ(m_request.serialize(servedAfter, false), 0);
    // Comparing the serialized forms covers the whole request: the find's changes must be made on
    // a copy, as the same request goes on serving other entries.
    EXPECT_EQ(servedAfter, servedBefore);
}

TEST_F(VCenterLinkPropertiesTest, AnExistingFirstEntryIsRewrittenNotAddedTo) {
    auto entries = m_request.edit(BrowseRequest::kTarget)
                       .edit(databrowse::IndexTargetInfo::kIndexTarget)
                       .edit(IndexTarget::kIndexDbInfos);
    // Two entries, so the test can tell rewriting the first from clearing the list or adding to
    // it: the first must end up naming the machine and the second must stay as it was.
    entries.add().set(IndexDBInfo::kBackupSet, "vcenter");
    entries.add().set(IndexDBInfo::kBackupSet, "second");
    (void)EntryItem("/vm1");
    ASSERT_EQ(m_machine.requests.size(), 1u);
    const auto asked = m_machine.requests[0]
                           .get(BrowseRequest::kTarget)
                           .get(databrowse::IndexTargetInfo::kIndexTarget)
                           .get(IndexTarget::kIndexDbInfos);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].get(IndexDBInfo::kBackupSet), kMachineBackupSet);
    EXPECT_EQ(asked[0].get(IndexDBInfo::kIndexServer), kMachineServer);
    EXPECT_EQ(asked[1].get(IndexDBInfo::kBackupSet), "second");
}

TEST_F(VCenterLinkPropertiesTest, WhatCannotBeAskedOrAnsweredLeavesTheEntryAsTheBaseFormedIt) {
    struct Case {
        const char* name;
        std::vector<std::string> servers;  // empty with lookupFails false: an empty list
        bool lookupFails;
        MachineAnswer::Mode mode;
        size_t asked;  // finds that reached the machine
        bool changed;
        int64_t size;
    };
    // The count of finds separates the ways to end unchanged: 0 when there was no server to ask,
    // the lookup failed or the first server, nowhere, is not registered; 1 when the machine was
    // asked but failed or sent nothing. With nowhere listed first the registered second server is
    // not tried.
    const Case cases[] = {
        {"no server", {}, false, MachineAnswer::kFound, 0, false, 0},
        {"lookup error", {kMachineServer}, true, MachineAnswer::kFound, 0, false, 0},
        {"only the first server is asked", {"nowhere", kMachineServer}, false, MachineAnswer::kFound, 0, false, 0},
        {"several servers, the first answers", {kMachineServer, "nowhere"}, false, MachineAnswer::kFound, 1, true,
         kMachineFileSize},
        {"the find fails", {kMachineServer}, false, MachineAnswer::kFail, 1, false, 0},
        {"an answer with no items", {kMachineServer}, false, MachineAnswer::kNothing, 1, false, 0},
        {"an answer with several items: the first", {kMachineServer}, false, MachineAnswer::kTwoItems, 1, true,
         kMachineFileSize},
    };
    // The entry as the base forms it: its own time and size, no link properties.
    const BrowseData unchanged = [&] {
        // With an empty server list nothing can be asked, so the item formed here is the base's
        // own and serves as the reference for the unchanged cases.
        Servers({});
        return EntryItem("/vm1");
    }();
    EXPECT_EQ(LinkDiskOf(unchanged), 0);
    EXPECT_EQ(unchanged.get(BrowseData::kSize), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, so g_machine keeps pointing at the same object while the requests and
        // mode of the previous case are dropped.
        m_machine = MachineAnswer();
        m_machine.mode = c.mode;
        // Removes the list or failure the previous case stored, so each case starts from an empty
        // cache.
        IdxDbInfoCache::Instance()->Clear();
        if (c.lookupFails) {
            IdxDbInfoCache::Instance()->SetFailure(kMachineBackupSet, kMachineBackupSet, kMachineAppType, 1001, "down");
        } else {
            Servers(c.servers);
        }
        const BrowseData item = EntryItem("/vm1");
        EXPECT_EQ(m_machine.requests.size(), c.asked);
        EXPECT_EQ(LinkDiskOf(item), c.changed ? kMachineDisk : 0);
        EXPECT_EQ(item.get(BrowseData::kSize), c.changed ? c.size : unchanged.get(BrowseData::kSize));
        EXPECT_EQ(item.get(BrowseData::kMtime),
                  c.changed ? kMachineFileTime : unchanged.get(BrowseData::kMtime));
    }
}

// SetUp has registered a machine that would answer, so the absence of a find is due to the entry's
// own disk of 5. Its size stays 0 for the same reason.
TEST_F(VCenterLinkPropertiesTest, AnEntryWithLinkPropertiesAsksNothing) {
    const BrowseData item = EntryItem("/vm2");
    EXPECT_TRUE(m_machine.requests.empty());
    EXPECT_EQ(LinkDiskOf(item), 5);
    EXPECT_EQ(item.get(BrowseData::kSize), 0);
}

}  // namespace
}  // namespace I2
