// Live browse and live restore as a requester meets them: requests handed to HandleBrowseReqMsg on
// an index that snapshot backups wrote, answered for paths at or below a mount point by the index
// server that mounts the snapshot (a registered server whose Snapshots folder holds the trees the
// test writes), and for paths above it from the index.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "appmanager/App_MiscOptions.h"
#include "appmanager/KESKClient.h"
#include "browse/BrowseRoadSuite.h"
#include "dbmanager/IndexDirManager.h"
#include "idxclient/IdxSrvClient.h"
#include "idxclient/SnapshotEngine.h"
#include "support/ActionLogFixture.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseAdvConfigLiveBrowse;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using databrowse::FsLiveBrowseParams;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::MountPointItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using KeskEntities::ClientEntity;
using KeskEntities::GenericEntity;
using Paths = std::vector<std::string>;

const std::string kS1 = "c1000000000000000000000000000001";  // the snapshots' subclient
const std::string kS2 = "c2000000000000000000000000000002";  // a plain backup's
const std::string kS3 = "c3000000000000000000000000000003";  // a block-level snapshot's
const std::string kS4 = "c4000000000000000000000000000004";  // the restore's snapshots
const std::string kS5 = "c5000000000000000000000000000005";  // a snapshot no host mounts
constexpr int64_t kClient = 501;
constexpr int kAppId = 77;
constexpr const char* kMountHost = "mounthost1";
constexpr const char* kOtherHost = "mounthost2";
constexpr const char* kDefaultHost = "zm-default";

PlayedItem SnapshotMountPoint(const std::string& path, const std::string& snapshot) {
    PlayedItem item = MountPointItem(path);
    item.snapshotName = snapshot;
    item.snapshotTime = 1700000000;
    return item;
}

PlayedJob JobOf(uint64_t jobId, const std::string& subclient, bool snapshot, std::vector<PlayedItem> items,
                uint32_t backupType = 0x2) {
    PlayedJob job;
    job.jobId = jobId;
    job.backupType = backupType;
    job.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 100;
    job.subclient = subclient;
    job.archiveFileFlags = snapshot ? 0x2 : 0;
    job.items = std::move(items);
    return job;
}

void WriteFile(const std::filesystem::path& path, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
}

class LiveBrowseRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("live-browse-road",
                          {JobOf(1, kS1, true, {SnapshotMountPoint("/s/a", "snapA"), SnapshotMountPoint("/s/a/b", "snapB")}),
                           JobOf(2, kS2, false, {FolderItem("/p"), FileItem("/p/f")}),
                           JobOf(3, kS3, true, {SnapshotMountPoint("/v", "snapV")}, 0x40 | 0x2),
                           // A restore over three snapshots of one subclient, the middle one block level.
                           JobOf(4, kS4, true, {SnapshotMountPoint("/r/a", "snapRA"), SnapshotMountPoint("/r/c", "snapRC")}),
                           JobOf(5, kS4, true, {SnapshotMountPoint("/r/b", "snapRB")}, 0x40 | 0x4),
                           // A snapshot that no host mounts.
                           JobOf(6, kS5, true, {SnapshotMountPoint("/q", "gone")})});
    }

    void SetUp() override {
        BrowseRoadSuite::SetUp();
        if (HasFatalFailure()) return;
        for (const char* host : {kMountHost, kOtherHost, kDefaultHost}) {
            const std::string home = m_homes.file(host);
            IdxSrvClient::RegisterServer(host, home);
            const std::filesystem::path snapshots = IndexDirManager::SnapshotsDir(home);
            // snapA: the tree of /s/a; snapB: that of /s/a/b, which is a folder of snapA as well.
            WriteFile(snapshots / "snapA" / "f1.txt", 10);
            WriteFile(snapshots / "snapA" / "f2", 20);
            WriteFile(snapshots / "snapA" / "d1" / "g", 30);
            std::filesystem::create_directories(snapshots / "snapA" / "b");
            WriteFile(snapshots / "snapB" / "inner", 40);
            WriteFile(snapshots / "snapRA" / "ra1", 1);
            WriteFile(snapshots / "snapRA" / "skip" / "x", 1);
            WriteFile(snapshots / "snapRB" / "rb1", 1);
            WriteFile(snapshots / "snapRC" / "rc1", 1);
        }
        KESKClient::SetRecord(kClient, {"client501", kMountHost, false, false});
        SnapshotEngine::ClearRecorded();
        App_MiscOptions::Clear();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        for (const char* host : {kMountHost, kOtherHost, kDefaultHost}) IdxSrvClient::UnregisterServer(host);
        KESKClient::ClearRecords();
        App_MiscOptions::Clear();
    }

    // A live request of the subclient, its client and application id named as the management
    // server names them, with the ZM that serves it as the default mount host.
    static RequestBuilder Live(RequestBuilder builder, const std::string& subclient = kS1) {
        builder.Option(BrowseOptions::kLive, 1);
        auto entity = builder.Get().edit(BrowseRequest::kEntity);
        entity.set(GenericEntity::kSubclientGuid, subclient);
        entity.set(GenericEntity::kAppId, 29);
        entity.set(GenericEntity::kClientId, kClient);
        auto zm = builder.Get().edit(BrowseRequest::kClient);
        zm.set(ClientEntity::kClientId, 99);
        zm.set(ClientEntity::kClientName, kDefaultHost);
        auto target = Target(builder.Get());
        target.set(databrowse::IndexTarget::kIndexServer, kDefaultHost);
        auto listed = target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients).add();
        listed.set(databrowse::SubclientInfo::kGuid, subclient);
        listed.set(databrowse::SubclientInfo::kAppId, kAppId);
        return builder;
    }

    static KeskCRef<BrowseAdvConfigLiveBrowse> ConfigOf(const BrowseRequest& request) {
        return request.get(BrowseRequest::kAdvancedConfig)
            .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
            .get(databrowse::BrowseAdvancedSettings::kExtendedConfig)
            .get(databrowse::BrowseExtendedConfig::kLiveBrowse);
    }

    IdxTest::ScratchDirectory m_homes{"live-browse-hosts"};
};

TEST_F(LiveBrowseRoadTest, BrowseAtOrBelowAMountPointReadsTheSnapshotAboveItTheIndex) {
    struct Case {
        const char* name;
        std::string path;
        Paths expected;
        bool remote;  // answered by the mount host
    };
    const std::vector<Case> cases = {
        {"the mount point itself", "/s/a", {"/s/a/b", "/s/a/d1", "/s/a/f1.txt", "/s/a/f2"}, true},
        {"a folder below it", "/s/a/d1", {"/s/a/d1/g"}, true},
        {"below the nested mount point: the enclosing one is chosen", "/s/a/b", {}, true},
        {"above the mount points", "/s", {"/s/a"}, false},
        {"a path that touches none", "/u", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotEngine::ClearRecorded();
        const Received received = Send(Live(RequestBuilder::Browse(c.path).DataQuery("q", 0, 1000, {}, 1)));
        EXPECT_EQ(received.failure, "");
        Paths paths;
        for (const auto& item : received.items) paths.push_back(item.get(databrowse::BrowseData::kPath));
        EXPECT_EQ(paths, c.expected);
        ASSERT_FALSE(received.answers.empty());
        EXPECT_EQ(received.answers.back(), End());
        // One end only: the mount host's own end is not passed on.
        EXPECT_EQ(std::count(received.answers.begin(), received.answers.end(), End()), 1);
        // The answer of a live request is marked live, the index's own answer above the mount points too.
        for (size_t i = 0; i + 1 < received.answers.size(); ++i) EXPECT_EQ(received.liveMarkers[i], 1);
        const std::vector<SnapshotEngine::Run> runs = SnapshotEngine::Recorded();
        ASSERT_EQ(runs.size(), c.remote ? 1u : 0u);
        if (!c.remote) continue;
        EXPECT_EQ(runs[0].server, kMountHost);
        const auto config = ConfigOf(runs[0].request);
        EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kHost), kMountHost);
        EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kClient).get(ClientEntity::kClientId), kClient);
        EXPECT_FALSE(config.has(BrowseAdvConfigLiveBrowse::kBlockLevel));
        const auto params = config.get(BrowseAdvConfigLiveBrowse::kParams);
        EXPECT_EQ(params.get(FsLiveBrowseParams::kMountPath), "/s/a");
        EXPECT_EQ(params.get(FsLiveBrowseParams::kAfileNumber), 1);
        EXPECT_EQ(params.get(FsLiveBrowseParams::kJob), 1);
        EXPECT_EQ(params.get(FsLiveBrowseParams::kAppId), kAppId);
        EXPECT_EQ(params.get(FsLiveBrowseParams::kMountSnapInfo).get(IdxMetadata::MountSnapInfo::kSnapshotName),
                  "snapA");
    }
}

TEST_F(LiveBrowseRoadTest, MountHostNamedByTheRequestOrTheDefaultOne) {
    // A request that names its mount host is sent there; no host is chosen.
    RequestBuilder named = Live(RequestBuilder::Browse("/s/a/d1"));
    {
        auto config = named.Get()
                          .edit(BrowseRequest::kAdvancedConfig)
                          .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                          .edit(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                          .edit(databrowse::BrowseExtendedConfig::kLiveBrowse);
        config.edit(BrowseAdvConfigLiveBrowse::kClient).set(ClientEntity::kClientId, 7);
        config.set(BrowseAdvConfigLiveBrowse::kHost, kOtherHost);
    }
    Received received = Send(named);
    EXPECT_EQ(received.items.size(), 1u);
    std::vector<SnapshotEngine::Run> runs = SnapshotEngine::Recorded();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].server, kOtherHost);
    EXPECT_EQ(ConfigOf(runs[0].request).get(BrowseAdvConfigLiveBrowse::kClient).get(ClientEntity::kClientId), 7);

    // A block-level snapshot: no host is chosen for it, so the ZM that serves the request mounts it.
    SnapshotEngine::ClearRecorded();
    received = Send(Live(RequestBuilder::Browse("/v"), kS3));
    runs = SnapshotEngine::Recorded();
    ASSERT_EQ(runs.size(), 1u);
    const auto config = ConfigOf(runs[0].request);
    EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kHost), kDefaultHost);
    EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kClient).get(ClientEntity::kClientName), kDefaultHost);
    EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kBlockLevel), 1);
}

TEST_F(LiveBrowseRoadTest, AnotherSubclientsRequestFindsNoMountPoint) {
    const Received received = Send(Live(RequestBuilder::Browse("/s/a"), kS2));
    EXPECT_TRUE(received.items.empty());
    EXPECT_EQ(received.answers, std::vector<Answer>{End()});
    EXPECT_TRUE(SnapshotEngine::Recorded().empty());
}

TEST_F(LiveBrowseRoadTest, TwoSnapshotsOfOneSessionOnTwoHostsReachBoth) {
    // The session's second live browse is for a snapshot that another host mounts.
    Received first = Send(Live(RequestBuilder::Browse("/s/a/d1")), "two-hosts");
    KESKClient::SetRecord(kClient, {"client501", kOtherHost, false, false});
    Received second = Send(Live(RequestBuilder::Browse("/s/a/d1")), "two-hosts");
    const std::vector<SnapshotEngine::Run> runs = SnapshotEngine::Recorded();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].server, kMountHost);
    EXPECT_EQ(runs[1].server, kOtherHost);
    EXPECT_EQ(first.items.size(), 1u);
    EXPECT_EQ(second.items.size(), 1u);
}

TEST_F(LiveBrowseRoadTest, RestoreBelowAMountPointTakesEveryItemOfTheSnapshotMarked) {
    const Received received = Send(Live(RequestBuilder::Restore("/s/a/d1")));
    EXPECT_EQ(received.failure, "");
    std::set<std::string> paths;
    for (const auto& item : received.items) {
        paths.insert(item.get(databrowse::BrowseData::kPath));
        const auto flags = item.get(databrowse::BrowseData::kAdvanced)
                               .get(databrowse::BrowseDataAdvanced::kAdvancedSettings)
                               .get(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                               .get(databrowse::InstallationSettings::kAdditionalFlags);
        ASSERT_FALSE(flags.empty());
        EXPECT_EQ(flags[flags.size() - 1].get(databrowse::AdditionalFlag::kKey), "RestoreAfileType");
        EXPECT_EQ(flags[flags.size() - 1].get(databrowse::AdditionalFlag::kValue), "0002");
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/s/a/d1", "/s/a/d1/g"}));
    const std::vector<App_MiscOptions::Option> options = App_MiscOptions::Recorded();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].optionType, 45);
    EXPECT_EQ(options[0].clientId, kClient);
    EXPECT_EQ(options[0].value, "1");
}

TEST_F(LiveBrowseRoadTest, RestoreAboveThreeMountPointsAsksEachItsOwnHost) {
    RequestBuilder restore = Live(RequestBuilder::Restore("/r"), kS4);
    restore.Get().edit(BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath,
                                                                std::string("/r/a/skip\x12" "after"));
    const Received received = Send(restore);
    EXPECT_EQ(received.failure, "");
    Paths paths;
    for (const auto& item : received.items) paths.push_back(item.get(databrowse::BrowseData::kPath));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (Paths{"/r/a", "/r/a/ra1", "/r/b", "/r/b/rb1", "/r/c", "/r/c/rc1"}));

    // Each mount point in path order: the block-level flag set for the block-level one alone, and
    // the host chosen for each: a block-level snapshot goes to the default host, the next one to
    // its client again.
    const std::vector<SnapshotEngine::Run> runs = SnapshotEngine::Recorded();
    ASSERT_EQ(runs.size(), 3u);
    const std::vector<std::string> hosts = {kMountHost, kDefaultHost, kMountHost};
    const std::vector<bool> blockLevel = {false, true, false};
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto config = ConfigOf(runs[i].request);
        EXPECT_EQ(runs[i].server, hosts[i]);
        EXPECT_EQ(config.get(BrowseAdvConfigLiveBrowse::kHost), hosts[i]);
        EXPECT_EQ(config.has(BrowseAdvConfigLiveBrowse::kBlockLevel), blockLevel[i]);
        std::vector<std::string> requestPaths, filters;
        for (auto path : runs[i].request.get(BrowseRequest::kPaths)) requestPaths.push_back(path.get(databrowse::BrowsePath::kPath));
        for (auto path : runs[i].request.get(BrowseRequest::kExcludedPaths)) filters.push_back(path.get(databrowse::BrowsePath::kPath));
        EXPECT_EQ(requestPaths, Paths{"/r"});
        EXPECT_EQ(filters, Paths{"/r/a/skip"});  // cut at its 0x12
    }
    // The restore job is told the host of each snapshot a host was chosen for.
    EXPECT_EQ(App_MiscOptions::Recorded().size(), 2u);
}

TEST_F(LiveBrowseRoadTest, ASnapshotItsHostCannotReadFailsTheRestore) {
    const Received received = Send(Live(RequestBuilder::Restore("/q"), kS5));
    EXPECT_NE(received.failure.find("Received error Response"), std::string::npos) << received.failure;
    EXPECT_TRUE(received.items.empty());
    ASSERT_FALSE(received.answers.empty());
    EXPECT_EQ(received.answers.back(), End());
}

}  // namespace
}  // namespace I2::BrowseRoad
