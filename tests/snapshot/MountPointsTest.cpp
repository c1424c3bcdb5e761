// The live-browse decision and the snapshot mount points, read from an index that snapshot
// backups wrote: which jobs a browse sends to their snapshots, which folders are snapshot mount
// points (directly on a snapshot archive file, or through a further location of the version), the
// mount points of every component, and which mount points a request's paths touch.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "core/MountPointInfo.h"
#include "core/VersionFilters.h"
#include "framework/BrowseJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "messages/BrowseEnums.h"
#include "requests/Requests.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using databrowse::BrowseOptions;
using IdxTest::FileItem;
using IdxTest::MountPointItem;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;

const std::string kS1 = "a1000000000000000000000000000001";
const std::string kS2 = "a2000000000000000000000000000002";
constexpr int64_t kSnapshotAfile = 0x2;

PlayedItem SnapshotMountPoint(const std::string& path, const std::string& snapshot) {
    PlayedItem item = MountPointItem(path);
    item.snapshotName = snapshot;
    item.snapshotTime = 1700000000;
    return item;
}

PlayedJob JobOf(uint64_t jobId, const std::string& subclient, bool snapshot, std::vector<PlayedItem> items,
                const std::string& component = "1") {
    PlayedJob job;
    job.jobId = jobId;
    job.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 100;
    job.subclient = subclient;
    job.component = component;
    job.archiveFileFlags = snapshot ? kSnapshotAfile : 0;
    job.items = std::move(items);
    return job;
}

// ---- ShouldDoLiveBrowse, a table: the request's view, type and volume option against the jobs.

struct LiveJobCase {
    const char* name;
    std::string view;
    int64_t opType;
    int volumeOption;  // -1: absent
    std::vector<std::string> expected;
};

TEST(ShouldDoLiveBrowseTest, NamesTheSnapshotJobsThatTheRequestMayBrowseLive) {
    const BinGuidStr_t plainLive(kS1), blockLive(kS2), notLive(std::string("a3000000000000000000000000000003"));
    std::map<BinGuidStr_t, JobInfo_t> jobs;
    jobs[plainLive].isLiveBrowse = true;
    jobs[blockLive].isLiveBrowse = true;
    jobs[blockLive].isBlockLevel = true;
    jobs[notLive].isLiveBrowse = false;
    const std::vector<LiveJobCase> cases = {
        {"default view", "default", 0, -1, {kS1, kS2}},
        {"volume option 0 keeps block level", "default", 0, 0, {kS1, kS2}},
        {"volume option 1 drops block level", "default", 0, 1, {kS1}},
        {"another view", "v2", 0, -1, {}},
        {"extent-bitmap request", "default", databrowse::BROWSE_OPCODE_EXTENT_BITMAP, -1, {}},
    };
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(29));
    for (const LiveJobCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder request = RequestBuilder::Browse("/s").View(c.view, "1").OpType(c.opType);
        if (c.volumeOption >= 0) request.Option(BrowseOptions::kVolume, c.volumeOption);
        // The list is appended to, never emptied first.
        const BinGuidStr_t earlier(std::string("ffffffffffffffffffffffffffffffff"));
        std::vector<BinGuidStr_t> live{earlier};
        EXPECT_TRUE(app->ShouldDoLiveBrowse(request.Get(), jobs, live).IsSuccess());
        std::vector<std::string> named;
        for (size_t i = 1; i < live.size(); ++i) named.push_back(live[i].toString());
        ASSERT_FALSE(live.empty());
        EXPECT_EQ(live[0], earlier);
        std::vector<std::string> expected;
        for (const std::string& guid : c.expected) expected.push_back(BinGuidStr_t(guid).toString());
        EXPECT_EQ(named, expected);
    }
}

// ---- the mount points of one index, written by snapshot and plain jobs of two subclients.

class MountPointsTest : public ::testing::Test {
protected:
    static constexpr uint64_t kPlainJobOfOther = 2;
    static constexpr uint64_t kLaterSnapshotJob = 3;
    static constexpr uint64_t kPlainJobWithCopies = 4;

    void SetUp() override {
        // /s/a and /s/b on the first snapshot; /s/c on a plain backup of the other subclient;
        // /s/a again on a later snapshot; /s/d on a plain backup whose copies are given below.
        ASSERT_TRUE(m_index.Play(JobOf(1, kS1, true, {SnapshotMountPoint("/s/a", "snapA"), MountPointItem("/s/b")}))
                        .IsSuccess());
        ASSERT_TRUE(m_index.Play(JobOf(kPlainJobOfOther, kS2, false, {MountPointItem("/s/c"), FileItem("/s/c/f")}))
                        .IsSuccess());
        ASSERT_TRUE(m_index.Play(JobOf(kLaterSnapshotJob, kS1, true, {SnapshotMountPoint("/s/a", "snapA-later")}))
                        .IsSuccess());
        ASSERT_TRUE(m_index.Play(JobOf(kPlainJobWithCopies, kS1, false, {MountPointItem("/s/d")})).IsSuccess());
        // The snapshot mount point of a second component: a path of the first maps to the later one.
        ASSERT_TRUE(m_index.Play(JobOf(5, kS1, true, {SnapshotMountPoint("/s/b", "snapB2")}, "2")).IsSuccess());
        // /s/d's version has two further copies: on the other subclient's plain archive file and on
        // the later snapshot, in that order.
        ASSERT_TRUE(m_index.Change([&](IdxFSApp& app) -> KeskError {
            FSView* view = nullptr;
            KeskError err = app.OpenFsView("default", "1", view);
            if (err.IsError()) return err;
            VersionTableCursor* version =
                view->GetVersionTable()->SearchByNodeOrderBy(view->PathExists("/s/d"), UINT64_MAX, kCompareNextDown);
            if (!version->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "no version of /s/d");
            for (uint64_t job : {kPlainJobOfOther, kLaterSnapshotJob}) {
                LocationTableCursor* location = view->GetLocationTable()->NewRecord();
                location->SetVersionId(version->GetVersionId());
                location->SetAfileId(AfileIdOf(view, job));
                location->SetOffset(0);
                if (view->GetLocationTable()->AddRecord() != kAddRecordAdded) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "no location row");
                }
            }
            version->SetIdxFlags(static_cast<uint16_t>(version->GetIdxFlags() | VersionFlags::kIdxFurtherLocations));
            if (version->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "no flag");
            return KeskError();
        }).IsSuccess());
    }

    // The id of the archive file the job wrote (its number is the job id).
    static uint32_t AfileIdOf(FSView* view, uint64_t jobId) {
        ArchiveFileTable* table = view->GetCommonView()->GetArchiveFileTable();
        std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
        table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
        for (; afile->IsOK(); ++*afile) {
            if (afile->GetAfileNumber() == jobId) return afile->GetAfileId();
        }
        return 0;
    }

    // The mount points of component "1" as path -> (snapshot job, snapshot name).
    std::map<std::string, std::pair<uint64_t, std::string>> MountPoints(VersionFilters_t& filters,
                                                                         const std::string& subclient,
                                                                         KeskError* failure = nullptr) {
        FSView* view = m_index.View();
        MountPointList_t found;
        BinGuidStr_t guid = subclient.empty() ? BinGuidStr_t() : BinGuidStr_t(subclient);
        KeskError err = m_index.App().GetMountPointInfoForLiveBrowse(view, filters, found, &guid);
        if (failure != nullptr) *failure = err;
        else EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        std::map<uint32_t, uint64_t> jobOfAfile;
        for (uint64_t job = 1; job <= 5; ++job) jobOfAfile[AfileIdOf(view, job)] = job;
        std::map<std::string, std::pair<uint64_t, std::string>> shown;
        for (const auto& [path, info] : found) {
            shown[path] = {jobOfAfile[info.afileId], info.mountInfo.get(IdxMetadata::MountSnapInfo::kSnapshotName)};
        }
        return shown;
    }

    PlayedIndex m_index{29, "snapshot-mount-points"};
};

TEST_F(MountPointsTest, SnapshotMountPointsOfAViewBySubclient) {
    using Shown = std::map<std::string, std::pair<uint64_t, std::string>>;
    // /s/a: the first version met keeps the path, with its snapshot record; /s/c is on a plain
    // archive file with no further copy, so no mount point; /s/d is reached through its copy on
    // the later snapshot, past the plain copy before it.
    const Shown all = {{"/s/a", {1, "snapA"}}, {"/s/b", {1, ""}}, {"/s/d", {kLaterSnapshotJob, ""}}};
    struct Case {
        const char* name;
        std::string subclient;
        Shown expected;
    };
    for (const Case& c : std::vector<Case>{{"no subclient", "", all},
                                           {"the null subclient", "00000000000000000000000000000000", all},
                                           {"the snapshots' subclient", kS1, all},
                                           {"the other subclient", kS2, {}}}) {
        SCOPED_TRACE(c.name);
        VersionFilters_t filters;  // an empty bitmap admits every archive file
        EXPECT_EQ(MountPoints(filters, c.subclient), c.expected);
        EXPECT_TRUE(filters.skipFakeVersions);
        EXPECT_TRUE(filters.skipPseudoVersions);
    }
}

TEST_F(MountPointsTest, AJobIsLiveWhenEveryArchiveFileOfItsImageIsASnapshot) {
    // Each subclient's newest job: the first subclient's on a snapshot, the second's on media.
    RequestBuilder request = RequestBuilder::Browse("/s").Times(0, 0xFFFFFFFFll).View("default", "1");
    VersionFilters_t filters;
    ASSERT_TRUE(m_index.App().FillVersionFilters(request.Get(), filters).IsSuccess());
    const auto& jobs = filters.imageFilter.jobs;
    ASSERT_EQ(jobs.count(BinGuidStr_t(kS1)), 1u);
    ASSERT_EQ(jobs.count(BinGuidStr_t(kS2)), 1u);
    EXPECT_TRUE(jobs.at(BinGuidStr_t(kS1)).isLiveBrowse);
    EXPECT_FALSE(jobs.at(BinGuidStr_t(kS2)).isLiveBrowse);
    // So a browse of the view names the first subclient's job live, and the second's not.
    std::map<BinGuidStr_t, JobInfo_t> map(jobs.begin(), jobs.end());
    std::vector<BinGuidStr_t> live;
    ASSERT_TRUE(m_index.App().ShouldDoLiveBrowse(request.Get(), map, live).IsSuccess());
    EXPECT_EQ(live, std::vector<BinGuidStr_t>{BinGuidStr_t(kS1)});
}

TEST_F(MountPointsTest, LocationScanStopsAtAnArchiveFileTheRequestMayNotRead) {
    FSView* view = m_index.View();
    VersionFilters_t filters;
    filters.afileFilter.validAfiles.reset(64);
    for (uint64_t job : {uint64_t{1}, kLaterSnapshotJob, kPlainJobWithCopies}) {
        filters.afileFilter.validAfiles.setId(AfileIdOf(view, job));
    }
    // The plain copy of /s/d comes first and is not readable: the snapshot copy after it is not looked at.
    const auto shown = MountPoints(filters, kS1);
    EXPECT_EQ(shown.count("/s/d"), 0u);
    EXPECT_EQ(shown.count("/s/a"), 1u);
}

TEST_F(MountPointsTest, ComponentMapOfTheDefaultViewGivesASharedMountPathToTheLaterComponent) {
    std::unique_ptr<IdxFSApp> app(dynamic_cast<IdxFSApp*>(CreateIdxCTreeApp(29)));
    ASSERT_NE(app, nullptr);
    VersionFilters_t filters;
    std::map<std::string, std::string> map{{"/stale", "9"}};
    KeskError err = app->FetchMountPointToComponentMapForLiveBrowse(
        db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), filters, map);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    const std::map<std::string, std::string> expected = {{"/s/a", "1"}, {"/s/b", "2"}, {"/s/d", "1"}};
    EXPECT_EQ(map, expected);
}

TEST_F(MountPointsTest, RequestPathsGoToEveryMountPointTheyTouch) {
    MountPointList_t mountPoints;
    for (const char* path : {"/s/a", "/s/a/b", "/t"}) mountPoints[path];
    RequestBuilder request = RequestBuilder::Browse("/s").Path("/s/a/b/c").Path("/u");
    bool any = false;
    ASSERT_TRUE(m_index.App().NarrowDownRelevantMountPaths(request.Get(), mountPoints, any).IsSuccess());
    EXPECT_TRUE(any);
    EXPECT_EQ(mountPoints["/s/a"].paths, (std::list<std::string>{"/s", "/s/a/b/c"}));
    EXPECT_EQ(mountPoints["/s/a/b"].paths, (std::list<std::string>{"/s", "/s/a/b/c"}));
    EXPECT_TRUE(mountPoints["/t"].paths.empty());

    // A path that touches none leaves the flag as the caller set it.
    RequestBuilder elsewhere = RequestBuilder::Browse("/u");
    bool untouched = false;
    ASSERT_TRUE(m_index.App().NarrowDownRelevantMountPaths(elsewhere.Get(), mountPoints, untouched).IsSuccess());
    EXPECT_FALSE(untouched);
}

TEST_F(MountPointsTest, FilterPathsOfALiveRequestAreTheMountPointsBelowItsOwn) {
    BrowseJobInfo job(0, "job", PlayedIndex::kBackupSet, PlayedIndex::kDbName, 1);
    IdxFSApp& app = m_index.App();
    app.SetJobInfoObject(&job);
    struct Case {
        const char* name;
        std::map<std::string, std::string> mountPoints;
        std::vector<std::string> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"two below, one beside, itself", {{"/m", "1"}, {"/m/x", "2"}, {"/m/y/z", "3"}, {"/n", "2"}},
              {"/m/x", "/m/y/z"}},
             {"an empty map", {}, {}}}) {
        SCOPED_TRACE(c.name);
        job.SetMountPointsForLiveBrowse(c.mountPoints);
        RequestBuilder request = RequestBuilder::Browse("/m");
        request.Get().edit(databrowse::BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath, "/old");
        app.SetFilterPathsForLiveBrowseReq("/m", request.Get());
        std::vector<std::string> filters;
        for (auto path : request.Get().get(databrowse::BrowseRequest::kExcludedPaths)) {
            filters.push_back(path.get(databrowse::BrowsePath::kPath));
        }
        EXPECT_EQ(filters, c.expected);
    }
    app.SetJobInfoObject(nullptr);
}

}  // namespace
}  // namespace I2
