// The retention routine as the management server asks for it: an index-pruning request handed to
// ProcessIdxPruningRequestMsg on an index built by playback, run by the pruning worker with the
// real file-system application. What was kept is read back as a requester reads it (all-versions
// requests through HandleBrowseReqMsg); what was dropped from the version rows' flags.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "browse/BrowseRoadSuite.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "qualify/SynthFullRoad.h"
#include "qualify/ValidityRule.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using IdxTest::RetentionSettings;

constexpr int64_t kDay = 86400;
constexpr int64_t kReference = 1749988800;  // 2025-06-15 12:00:00 UTC
constexpr const char* kSubclientA = "0123456789abcdef0123456789abcdef";
constexpr const char* kSubclientB = "fedcba98-7654-3210-fedc-ba9876543210";  // dashes are not part of it
constexpr const char* kSubclientBHex = "fedcba9876543210fedcba9876543210";

// Job k of a series: played shortly before the reference time, one after another.
PlayedJob JobAt(int k, const std::string& subclient, std::vector<PlayedItem> items) {
    PlayedJob job;
    job.jobId = static_cast<uint64_t>(k);
    job.backupType = k == 1 ? 0x2 : 0x4;
    job.backupTime = kReference - 50000 + 100 * k;
    job.subclient = subclient;
    job.items = std::move(items);
    return job;
}

PlayedItem FileModified(const std::string& path, int64_t modTime) {
    PlayedItem item = IdxTest::FileItem(path);
    item.modTime = modTime;
    return item;
}

RetentionSettings Off(const std::string& subclient) {
    RetentionSettings settings;
    settings.subclient = subclient;
    settings.enabled = false;
    return settings;
}

RetentionSettings OlderRule(const std::string& subclient, int64_t rule, int64_t versions = 1) {
    RetentionSettings settings;
    settings.subclient = subclient;
    settings.keepLatestUnlessDeleted = true;
    settings.olderVersionRule = rule;
    settings.numVersionsToKeep = versions;
    return settings;
}

class RetentionRoutineRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {}  // each test plays an index of its own
    void SetUp() override {}
    void TearDown() override {
        if (s_index != nullptr) BrowseRoadSuite::TearDown();
        Utils::ConfigLoader::ClearOverrides();
        SetAppMakerForTests(nullptr);
        TearDownTestSuite();
    }

    void Play(const std::vector<PlayedJob>& jobs) {
        PlayEachAtItsTime(::testing::UnitTest::GetInstance()->current_test_info()->name(), jobs);
        if (HasFatalFailure()) return;
        BrowseRoadSuite::SetUp();
        s_index->CloseReader();
        m_view = nullptr;
    }

    // Sends the pruning request through the handler and waits for its worker.
    void Prune(Indexing::IdxPruningRequestMsg* request) {
        EXPECT_TRUE(m_app->ProcessIdxPruningRequestMsg(new MsgHandlerParam(request, kHandle, &m_server)).IsSuccess());
        WaitForPools();
    }

    // Whether each version of path carries the dropped flag (1), newest first.
    std::vector<int> Dropped(const std::string& path, const std::string& component = "1",
                             const std::string& view = "default") {
        std::vector<int> dropped;
        FSView* fsView = nullptr;
        KeskError err = s_index->App().OpenFsView(view, component, fsView);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        if (err.IsError()) return dropped;
        const uint32_t node = fsView->PathExists(path);
        VersionTableCursor* cursor = fsView->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        for (; node != 0 && cursor->IsOK() && cursor->GetNodeId() == node; ++*cursor) {
            dropped.push_back((cursor->GetFlags() & VersionFlags::kDropped) != 0 ? 1 : 0);
        }
        s_index->CloseReader();
        return dropped;
    }
    // The dropped mark of every location row of the versions of path, newest version first.
    std::vector<int> DroppedLocations(const std::string& path) {
        std::vector<int> dropped;
        FSView* fsView = s_index->View("1");
        const uint32_t node = fsView->PathExists(path);
        std::vector<uint64_t> versions;
        VersionTableCursor* cursor = fsView->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        for (; node != 0 && cursor->IsOK() && cursor->GetNodeId() == node; ++*cursor) versions.push_back(cursor->GetVersionId());
        for (uint64_t version : versions) {
            LocationTableCursor* location =
                fsView->GetLocationTable()->SearchByVersionAfileOffset(version, 0xFFFFFFFF, UINT64_MAX, 3);
            for (; location->IsOK() && location->GetVersionId() == version; ++*location) {
                dropped.push_back((location->GetFlags() & 0x2) != 0 ? 1 : 0);
            }
        }
        s_index->CloseReader();
        return dropped;
    }

    // The modification times of the versions of path a requester sees, oldest first.
    std::vector<int64_t> VisibleTimes(const std::string& path, const std::string& component = "1") {
        Received received = Send(RequestBuilder::AllVersions(path).View("default", component),
                                 m_session + "-" + std::to_string(++m_reads));
        std::vector<int64_t> times;
        for (const databrowse::BrowseData& item : received.items) times.push_back(item.get(databrowse::BrowseData::kMtime));
        return times;
    }

    std::string DbDir() const { return s_index->Home() + "/" + PlayedIndex::kBackupSet + "/" + PlayedIndex::kDbName; }
    Indexing::DbProps PropsOnDisk() const {
        Indexing::DbProps props;
        EXPECT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(), props).IsSuccess());
        return props;
    }
    int64_t LastRun() const { return PropsOnDisk().get(Indexing::DbProps::kLastRetentionRoutineTime); }
    int64_t ItemsAdded() const { return PropsOnDisk().get(Indexing::DbProps::kItemsAddedSinceRetentionRoutine); }
    void SetTrigger(int64_t lastRun, int64_t itemsAdded) {
        const db_params_t params(PlayedIndex::kBackupSet, PlayedIndex::kDbName);
        DbCache* cache = nullptr;
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(params, cache).IsSuccess());
        ASSERT_TRUE(cache->ChangeDbProps([&](Indexing::DbProps& props) {
                             props.set(Indexing::DbProps::kLastRetentionRoutineTime, lastRun);
                             props.set(Indexing::DbProps::kItemsAddedSinceRetentionRoutine, itemsAdded);
                         }).IsSuccess());
    }

    int m_reads = 0;
};

// Twelve versions of /f, newest first, modified these many days before the reference time.
const std::vector<double> kAges = {0.5, 1.5, 2, 3, 7, 10, 20, 31, 45, 62, 100, 200};

std::vector<PlayedJob> SparseJobs() {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 12; ++k) {
        const double age = kAges[static_cast<size_t>(12 - k)];
        jobs.push_back(JobAt(k, kSubclientA, {FileModified("/f", kReference - static_cast<int64_t>(age * kDay))}));
    }
    return jobs;
}

TEST_F(RetentionRoutineRoadTest, SparseWindowsKeepOneVersionPerDayWeekAndMonth) {
    struct Row {
        int64_t daily, weekly, monthly;
        std::vector<int> kept;  // newest first, as kAges
    };
    // Worked out from the windows by hand: ages equal to a cut-off (2 days after 1.5) or to a
    // window's end (7 days, 31 days) are not kept.
    const std::vector<Row> rows = {
        {1, 1, 6, {1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0}},
        {2, 0, 0, {1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {0, 2, 0, {1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0}},
        {0, 0, 12, {1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.daily) + "," + std::to_string(row.weekly) + "," + std::to_string(row.monthly));
        Play(SparseJobs());
        ASSERT_FALSE(HasFatalFailure());
        RetentionSettings settings = OlderRule(kSubclientA, 3);
        settings.dailyWindowWeeks = row.daily;
        settings.weeklyWindowMonths = row.weekly;
        settings.monthlyWindowMonths = row.monthly;
        Prune(IdxTest::NewPruningRequest(kReference, {settings}));

        std::vector<int> dropped;
        std::vector<int64_t> keptTimes;
        for (size_t i = 0; i < kAges.size(); ++i) {
            dropped.push_back(1 - row.kept[i]);
            if (row.kept[i]) keptTimes.insert(keptTimes.begin(), kReference - static_cast<int64_t>(kAges[i] * kDay));
        }
        EXPECT_EQ(Dropped("/f"), dropped);
        EXPECT_EQ(VisibleTimes("/f"), keptTimes);
        TearDown();
    }
}

TEST_F(RetentionRoutineRoadTest, EachVersionIsJudgedByTheRulesOfItsImagesSubclient) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 6; ++k) {
        const bool a = k % 2 == 1;
        jobs.push_back(JobAt(k, a ? kSubclientA : kSubclientB,
                             {FileModified(a ? "/a" : "/b", kReference - 10 * kDay + k)}));
    }
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    // A's first entry keeps only its latest version; its second entry would keep all three.
    {
        Utils::FakeClock clock(kReference + 100);
        Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA), OlderRule(kSubclientB, 2, 3),
                                                      OlderRule(kSubclientA, 2, 3)}));
    }
    EXPECT_EQ(Dropped("/a"), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(Dropped("/b"), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(VisibleTimes("/a"), (std::vector<int64_t>{kReference - 10 * kDay + 5}));
    EXPECT_EQ(VisibleTimes("/b").size(), 3u);
    EXPECT_EQ(LastRun(), kReference + 100);

    // A request without B: its versions cannot be judged, the run fails and is not recorded, and
    // what the first run flagged stays.
    EvLogCapture log;
    {
        Utils::FakeClock clock(kReference + 200);
        Prune(IdxTest::NewPruningRequest(kReference, {OlderRule(kSubclientA, 2, 3)}));
    }
    EXPECT_TRUE(log.Contains(std::string("Failed to get QualifierInfo For Current Subclient AppGUID: [") +
                             kSubclientBHex + "]"));
    EXPECT_TRUE(log.Contains("Failed while executing Retention Routine for BackupSet [bs1]"));
    EXPECT_EQ(LastRun(), kReference + 100);
    EXPECT_EQ(Dropped("/a"), (std::vector<int>{0, 1, 1}));
}

TEST_F(RetentionRoutineRoadTest, AFoldersOlderVersionsFollowItsLatest) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 3; ++k) {
        jobs.push_back(JobAt(k, kSubclientA, {IdxTest::FolderItem("/d"), FileModified("/d/f", kReference - 10 * kDay + k)}));
    }
    struct Row {
        const char* name;
        RetentionSettings settings;
        std::vector<int> folderDropped;
        std::vector<int> fileDropped;
    };
    RetentionSettings noLatestRule = OlderRule(kSubclientA, 2, 3);
    noLatestRule.keepLatestUnlessDeleted = false;
    const std::vector<Row> rows = {
        // The rule keeps two versions of each; the folder keeps all three with its latest.
        {"older rule 2, two versions", OlderRule(kSubclientA, 2, 2), {0, 0, 0}, {0, 0, 1}},
        {"no latest rule keeps nothing", noLatestRule, {1, 1, 1}, {1, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(jobs);
        ASSERT_FALSE(HasFatalFailure());
        Prune(IdxTest::NewPruningRequest(kReference, {row.settings}));
        EXPECT_EQ(Dropped("/d"), row.folderDropped);
        EXPECT_EQ(Dropped("/d/f"), row.fileDropped);
        TearDown();
    }
}

// A full job backs up every item of its subclient: an item whose latest version is older than a
// later full job of its subclient, valid by the reference time, ends with that job as a deletion in
// it would end it, and the deleted-item rule judges it by that job's start.
TEST_F(RetentionRoutineRoadTest, AnItemALaterFullJobOfItsSubclientLeftOutEndsWithThatJob) {
    std::vector<PlayedJob> jobs = {
        JobAt(1, kSubclientA, {FileModified("/a/kept", 1), FileModified("/a/left", 1)}),
        JobAt(2, kSubclientB, {FileModified("/b/other", 1)}),
        JobAt(3, kSubclientA, {FileModified("/a/kept", 3)}),
        JobAt(4, kSubclientA, {FileModified("/a/kept", 4), FileModified("/a/elsewhere", 4)}),
    };
    jobs[1].backupType = 0x2;  // B's own full job ends nothing of A
    jobs[3].backupType = 0x2;
    constexpr int64_t kSecondArchiveFile = 99;
    jobs[3].items[1].archiveFileNumber = kSecondArchiveFile;
    const int64_t secondFullStart = jobs[3].backupTime;
    struct Row {
        const char* name;
        int64_t reference;
        int64_t deletedItemDays;
        bool secondArchiveFileFailed;
        std::vector<int> leftDropped;
    };
    const std::vector<Row> rows = {
        {"left out, deleted items kept no day", kReference, 0, false, {1}},
        {"left out within the day deleted items are kept", kReference, 1, false, {0}},
        {"the full job ended after the reference time", secondFullStart + 5, 0, false, {0}},
        // What the failed archive file held is not known: the item may have been in it.
        {"an archive file of the full job failed", kReference, 0, true, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(jobs);
        ASSERT_FALSE(HasFatalFailure());
        if (row.secondArchiveFileFailed) {
            ASSERT_TRUE(MarkJobAfiles(*s_index, 4, 0, kAfileIdxFlagFailed, kSecondArchiveFile).IsSuccess());
        }
        RetentionSettings a = OlderRule(kSubclientA, 2, 3);
        a.deletedItemDays = row.deletedItemDays;
        Prune(IdxTest::NewPruningRequest(row.reference, {a, OlderRule(kSubclientB, 2, 3)}));
        EXPECT_EQ(Dropped("/a/left"), row.leftDropped);
        EXPECT_EQ(Dropped("/a/kept"), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(Dropped("/b/other"), (std::vector<int>{0}));
        // The folder the index made for the first job's items, which no job sends, stays.
        EXPECT_EQ(Dropped("/a"), (std::vector<int>{0}));
        TearDown();
    }
}

TEST_F(RetentionRoutineRoadTest, OnlyTheDefaultViewIsQualifiedEachComponentInItsUnit) {
    std::vector<PlayedJob> jobs;
    int k = 0;
    for (const char* view : {"default", "[System State]", "[OCS]", "SmartContent", "Troubleshooting",
                             "[System State BCD]"}) {
        for (const char* component : {"1", "2"}) {
            if (std::string(view) != "default" && std::string(component) == "2") continue;
            for (int n = 0; n < 2; ++n) {
                PlayedJob job = JobAt(++k, kSubclientA, {IdxTest::FileItem("/x")});
                job.view = view;
                job.component = component;
                jobs.push_back(job);
            }
        }
    }
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    EvLogCapture log;
    Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
    EXPECT_EQ(Dropped("/x", "1"), (std::vector<int>{0, 1}));
    EXPECT_EQ(Dropped("/x", "2"), (std::vector<int>{0, 1}));
    for (const char* view : {"[System State]", "[OCS]", "SmartContent", "Troubleshooting", "[System State BCD]"}) {
        EXPECT_EQ(Dropped("/x", "1", view), (std::vector<int>{0, 0})) << view;
    }
    std::vector<std::string> summaries;
    for (const EvLogRecord& record : log.Records()) {
        if (record.function == "SFULLSummary" && record.text.find("Retention Routine summary") == 0) {
            summaries.push_back(record.text);
        }
    }
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[1], "Retention Routine summary  for component [" + DbDir() +
                                "/default/2] :Total Nodes Qualified:[2/2] Deleted Nodes Qualified:[0/0] Total Versions "
                                "qualified [2/3] Deleted Versions qualified:[0/0] Total Files qualified:[1] Total "
                                "Folders qualified:[1] ");
}

TEST_F(RetentionRoutineRoadTest, AComponentWithoutValidArchiveFilesIsSkippedWhenAsked) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 4; ++k) {
        PlayedJob job = JobAt(k, kSubclientA, {IdxTest::FileItem("/x")});
        job.component = k <= 2 ? "1" : "2";
        jobs.push_back(job);
    }
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    // Only the jobs of component 1 ended by the reference time.
    const int64_t reference = JobAt(2, kSubclientA, {}).backupTime + 50;
    for (int skip : {0, 1}) {
        Utils::ConfigLoader::SetOverride("SYNTHFULL_SKIP_UNUSED_COMPONENTS", skip);
        EvLogCapture log;
        Prune(IdxTest::NewPruningRequest(reference, {Off(kSubclientA)}));
        EXPECT_EQ(log.Count("Skipping the component [2] as there are no items for given afiles"), skip == 1 ? 1u : 0u);
        EXPECT_EQ(log.Count("Retention Routine summary"), skip == 1 ? 2u : 4u);  // logged and in the summary log
        EXPECT_EQ(Dropped("/x", "1"), (std::vector<int>{0, 1}));
        EXPECT_EQ(Dropped("/x", "2"), (std::vector<int>{0, 0}));
    }
}

// Raises the pruning job's quit flag when the validity of /f's third version is asked.
class QuittingApp : public IdxUnixFSApp, public ValidityRule {
public:
    using ValidityRule::IsValidVersion;
    bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) override {
        if (version.GetNodeId() == view->PathExists("/f") && ++m_asked == 3) {
            GetJobInfoObject()->SetQuitFlag();
            return false;
        }
        return ValidityRule::IsValidVersion(view, version, filters);
    }

private:
    int m_asked = 0;
};

TEST_F(RetentionRoutineRoadTest, AQuitEndsTheRunKeepingTheFlagsWrittenBeforeIt) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 4; ++k) jobs.push_back(JobAt(k, kSubclientA, {FileModified("/f", kReference - 10 * kDay + k)}));
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    SetAppMakerForTests([](unsigned long) -> IdxCTreeApp* { return new QuittingApp(); });
    EvLogCapture log;
    Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
    SetAppMakerForTests(nullptr);
    EXPECT_TRUE(log.Contains("Quit flag received."));
    EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(LastRun(), 0);
}

TEST_F(RetentionRoutineRoadTest, DebugLevelOneWritesEachDecision) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 2; ++k) jobs.push_back(JobAt(k, kSubclientA, {FileModified("/f", kReference - 10 * kDay + k)}));
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    const std::string oldest = "numVersionsIterated=2,deathImageTime=0,mTime=" + std::to_string(kReference - 10 * kDay + 1) +
                               " => isQualified=0";
    for (int level : {2, 1}) {
        Utils::ConfigLoader::SetOverride("DEBUG_VERSION_LEVEL_RETENTION", level);
        EvLogCapture log;
        Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
        EXPECT_EQ(log.Count(oldest), level == 1 ? 1u : 0u) << level;
        if (level == 1) {
            EXPECT_GE(log.Count("=> isQualified="), 2u);  // the folders' versions are judged too
        } else {
            EXPECT_EQ(log.Count("=> isQualified="), 0u);
        }
    }
}

TEST_F(RetentionRoutineRoadTest, ADroppedStubTakesItsDataLocationsAlong) {
    PlayedJob first = JobAt(1, kSubclientA, {IdxTest::FileItem("/data")});
    const std::string dataGuid = PlayedIndex::VersionGuidOf(first, "/data");
    // A stub another agent wrote bare, without metadata, whose data is nowhere: it still counts as
    // a dangling stub of the subclient backed up, and the run goes on.
    PlayedItem lost = IdxTest::StubItem("/lost", "0123456789abcdef0123456789abcdef", kStubPotentiallyDangling);
    lost.otherAgent = true;
    Play({first, JobAt(2, kSubclientA, {IdxTest::StubItem("/s", dataGuid, kStubPotentiallyDangling)}),
          JobAt(3, kSubclientA, {IdxTest::StubItem("/s", dataGuid, kStubPotentiallyDangling), lost})});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(DroppedLocations("/s"), (std::vector<int>{0, 0}));
    EvLogCapture log;
    {
        Utils::FakeClock clock(kReference + 7);
        Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
    }
    EXPECT_EQ(Dropped("/s"), (std::vector<int>{0, 1}));
    EXPECT_EQ(DroppedLocations("/s"), (std::vector<int>{0, 1}));
    EXPECT_EQ(Dropped("/lost"), (std::vector<int>{0}));
    EXPECT_TRUE(log.Contains("Number of Dangling Stubs: From current subclient:[1], From other subclients:[0], Pulled "
                             "forward from previous cycle:[0]"));
    EXPECT_EQ(LastRun(), kReference + 7);
}

TEST_F(RetentionRoutineRoadTest, TheDatabaseFamilyHasNoRoutine) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 2; ++k) jobs.push_back(JobAt(k, kSubclientA, {IdxTest::FileItem("/f")}));
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    EvLogCapture log;
    Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}, 3));
    EXPECT_FALSE(log.Contains("Unable to process Idxpruning req"));
    EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, 0}));
    EXPECT_EQ(LastRun(), 0);
}

TEST_F(RetentionRoutineRoadTest, TheTriggerRunsTheRoutineWhenItIsDue) {
    struct Row {
        const char* name;
        int days;        // -2: RETENTIONROUTINE_ENFORCE_DAYS unset
        int minItems;    // -2: RETENTIONROUTINE_ITEMS_ADDED_MIN unset
        int64_t sinceLastRun;
        int64_t itemsAdded;
        bool runs;
    };
    constexpr int kUnset = -2;
    constexpr int64_t kLastRun = kReference + 1000;
    const std::vector<Row> rows = {
        {"both keys unset", kUnset, kUnset, 0, 0, true},
        {"3 days exactly, 4 of 5 items", 3, 5, 3 * kDay, 4, false},
        {"3 days exactly, 5 of 5 items", 3, 5, 3 * kDay, 5, true},
        {"3 days and a second, no items", 3, 5, 3 * kDay + 1, 0, true},
        {"a minimum of -1 is never reached", 3, -1, 3 * kDay, 1000000, false},
        {"30000 days do not wrap", 30000, -1, 100 * kDay, 0, false},
    };
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 2; ++k) jobs.push_back(JobAt(k, kSubclientA, {FileModified("/f", kReference - 10 * kDay + k)}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(jobs);
        ASSERT_FALSE(HasFatalFailure());
        if (row.days != kUnset) Utils::ConfigLoader::SetOverride("RETENTIONROUTINE_ENFORCE_DAYS", row.days);
        if (row.minItems != kUnset) Utils::ConfigLoader::SetOverride("RETENTIONROUTINE_ITEMS_ADDED_MIN", row.minItems);
        SetTrigger(kLastRun, row.itemsAdded);
        EvLogCapture log;
        {
            Utils::FakeClock clock(kLastRun + row.sinceLastRun);
            Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
        }
        EXPECT_EQ(log.Contains("Retention Routine was skipped for DB [bs1] since criteria wasnt met at IndexServer."),
                  !row.runs);
        EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, row.runs ? 1 : 0}));
        EXPECT_EQ(LastRun(), row.runs ? kLastRun + row.sinceLastRun : kLastRun);
        EXPECT_EQ(ItemsAdded(), row.runs ? 0 : row.itemsAdded);
        // The mutex and the job information are free again: a request that is due runs.
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->AcquireDbMutex("bs1:db1"));
        IdxCTreeDbManager::Instance()->ReleaseDbMutex("bs1:db1");
        TearDown();
    }
}

TEST_F(RetentionRoutineRoadTest, TheTriggerRefusesADatabaseItCannotHave) {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= 2; ++k) jobs.push_back(JobAt(k, kSubclientA, {FileModified("/f", kReference - 10 * kDay + k)}));
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    DbCache* cache = nullptr;
    ASSERT_TRUE(manager->GetDbCache(db_params_t("bs1", "db1"), cache).IsSuccess());

    // A reference time no 32-bit clock holds is refused, not cut to one: -1 would judge every age
    // from the year 2106 and drop the older version that 30 days keep.
    RetentionSettings withinDays = OlderRule(kSubclientA, 1);
    withinDays.olderModifiedDays = 30;
    for (const int64_t time : {int64_t{-1}, (int64_t{1} << 32) + kReference, INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(time);
        EvLogCapture log;
        Prune(IdxTest::NewPruningRequest(time, {withinDays}));
        EXPECT_TRUE(log.Contains("Retention Routine failed for Db [db1]"));
        EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, 0}));
        EXPECT_EQ(LastRun(), 0);
    }

    // Being upgraded.
    ASSERT_TRUE(cache->CheckAndSetBeingUpgraded());
    {
        EvLogCapture log;
        Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
        EXPECT_TRUE(log.Contains("Unable to compact now as upgrade is in progress."));
    }
    cache->ClearBeingUpgraded();
    EXPECT_EQ(LastRun(), 0);

    // Its mutex held elsewhere: refused, and the mutex stays the holder's.
    ASSERT_TRUE(manager->AcquireDbMutex("bs1:db1"));
    {
        EvLogCapture log;
        Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
        EXPECT_TRUE(log.Contains("Unable to lock DB [bs1:db1] for retention routine."));
    }
    EXPECT_FALSE(manager->AcquireDbMutex("bs1:db1"));
    manager->ReleaseDbMutex("bs1:db1");
    EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, 0}));
    EXPECT_EQ(LastRun(), 0);

    // No archive file valid by the reference time: nothing is judged, the run is recorded.
    {
        EvLogCapture log;
        Utils::FakeClock clock(kReference + 5);
        Prune(IdxTest::NewPruningRequest(kReference - 60000, {Off(kSubclientA)}));
        EXPECT_TRUE(log.Contains("Finished Retention Routine for Backupset [bs1], since there are no valid afiles."));
    }
    EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, 0}));
    EXPECT_EQ(LastRun(), kReference + 5);

    // A due request runs now, and the next committed job counts its added items.
    Prune(IdxTest::NewPruningRequest(kReference, {Off(kSubclientA)}));
    EXPECT_EQ(Dropped("/f"), (std::vector<int>{0, 1}));
    EXPECT_EQ(ItemsAdded(), 0);
    {
        Utils::FakeClock clock(kReference + 20);
        ASSERT_TRUE(s_index->Play(JobAt(3, kSubclientA, {IdxTest::FileItem("/g"), IdxTest::FileItem("/h")})).IsSuccess());
    }
    // The job's two items, not its commands; as many as it counted when it recorded itself as the
    // subclient's last played job.
    DbCache::LastPlayedJobInfo played;
    ASSERT_TRUE(cache->GetLastPlayedJobInfo(kSubclientA, played));
    EXPECT_EQ(played.jobId, 3u);
    EXPECT_EQ(ItemsAdded(), 2);
    EXPECT_EQ(played.addedItems, 2u);
}

}  // namespace
}  // namespace I2
