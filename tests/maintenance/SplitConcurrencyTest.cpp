// A backup-set split whose workers fail, are stopped or share lanes: the backup-set index stays
// as it was on every failure, no worker outlives the request's tail, and the ninth subclient waits
// for the first on their common lane.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "maintenance/SplitRoad.h"

namespace IdxTest {
namespace {

TEST_F(SplitFailureTest, AFailedSplitKeepsTheBackupSetIndex) {
    const I2::db_params_t params(PlayedIndex::kBackupSet, PlayedIndex::kDbName);
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    const struct {
        const char* name;
        std::function<void()> arm;
        std::function<void()> disarm;
        bool workersRan;
    } cases[] = {
        {"a split worker fails",
         [] { g_failAt = I2::SplitMoment::kWorkCopyHalfBuilt; g_failSubject = kSubB.vq; }, [] {}, true},
        {"the write lock is never granted",
         [&] {
             bool granted = false;
             ASSERT_TRUE(manager->lock(nullptr, params, 999, I2::IdxCTreeDbManager::kLockRequest, granted, 0).IsSuccess());
             ASSERT_TRUE(granted);
         },
         [&] {
             bool released = false;
             (void)manager->unlock(params.dbGroup, params.dbName, 999, released, 0);
         },
         true},
        {"space is short",
         [&] { manager->SetFreeSpaceProbeForTests([](const std::string&) -> uint64_t { return 0; }); },
         [&] { manager->SetFreeSpaceProbeForTests(nullptr); }, true},
        {"the second move fails",
         [] { g_failAt = I2::SplitMoment::kBeforeMove; g_failSubject = kSubB.vq; }, [] {}, true},
        {"the database check fails", [&] { manager->SetDbUnderRecon(params, true); },
         [&] { manager->SetDbUnderRecon(params, false); }, false},
        // The preparation holds the only pool thread: its workers could never start.
        {"the database pool is too small",
         [&] {
             I2::Utils::ConfigLoader::SetOverride("DB_POOL_THREADS", 1);
             manager->Reset();
         },
         [&] {
             I2::Utils::ConfigLoader::SetOverride("DB_POOL_THREADS", PoolThreads());
             manager->Reset();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::map<std::string, std::string> before = FilesBelow(DbDir());
        ASSERT_FALSE(before.empty());
        c.arm();
        {
            // Sleeps between tries of the write lock pass at once; 1800 s pass after 61 tries.
            I2::Utils::FakeClock clock(kSplitTime + 100000);
            Split();
        }
        c.disarm();
        EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{PlayedIndex::kDbName});
        EXPECT_TRUE(FilesBelow(DbDir()) == before);
        EXPECT_EQ(Statuses(), std::vector<int64_t>{3});
        EXPECT_TRUE(Usages().empty());
        EXPECT_EQ(Count("started "), c.workersRan ? 3 : 0);
        EXPECT_EQ(Count("ended "), Count("started "));
        EXPECT_EQ(Count("queued "), Count("started "));
        EXPECT_EQ(IndexIntegrity(DbDir()), "ok");
    }
}

TEST_F(SplitFailureTest, AFolderSizeFailureAfterTheReplacementStillReportsTheSplit) {
    g_failAt = I2::SplitMoment::kFolderSizeStarted;
    g_failSubject = kSubB.vq;
    Split();
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    // The backup-set index is gone: the management server must not think it still stands.
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    EXPECT_EQ(Usages(), (std::vector<std::vector<std::pair<std::string, int64_t>>>{
                            {{kSubA.vq, 150}, {kSubB.vq, 0}, {kSubC.vq, 950}}}));
}

TEST_F(SplitFailureTest, AStopWaitsForEveryWorkerBeforeTheTail) {
    g_stopAtStart = kSubA.vq;
    Split();
    EXPECT_EQ(Count("ended "), 3);
    EXPECT_EQ(g_reportsBeforeLastEnd.load(), 0);  // the tail reported only once every worker had ended
    EXPECT_EQ(Statuses(), std::vector<int64_t>{3});
    EXPECT_TRUE(Usages().empty());
    EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{PlayedIndex::kDbName});
}

// ---- Nine subclients on eight lanes.

std::string NinthGuid(int i) { return "d000000000000000000000000000000" + std::to_string(i); }
std::string NinthVq(int i) { return "D0000000-0000-0000-0000-00000000000" + std::to_string(i); }

// The workers of subclients 1 to 7 started so far, each on a lane of its own.
std::mutex g_othersMutex;
std::condition_variable g_othersChanged;
int g_othersStarted = 0;

KeskError SlowFirstHook(I2::SplitMoment moment, const std::string& subject, int64_t lane) {
    KeskError err = RecordingHook(moment, subject, lane);
    if (moment != I2::SplitMoment::kWorkerStarted || subject == NinthVq(8)) return err;
    std::unique_lock<std::mutex> lock(g_othersMutex);
    if (subject != NinthVq(0)) {
        ++g_othersStarted;
        g_othersChanged.notify_all();
        return err;
    }
    // Subclient 0 holds its lane until every other lane has started. The bound only keeps a split
    // whose lanes do not run side by side from hanging the test.
    EXPECT_TRUE(g_othersChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_othersStarted == 7; }));
    return err;
}

class NineSubclientSplitTest : public SplitFailureTest {
protected:
    // Every lane must find a thread of its own for the order below to show.
    int PoolThreads() const override { return 10; }
    std::vector<PlayedJob> Jobs() const override {
        std::vector<PlayedJob> jobs;
        for (int i = 0; i < 9; ++i) {
            PlayedJob job;
            job.jobId = static_cast<uint64_t>(i + 1);
            job.backupTime = kSplitTime + (i + 1) * 1000;
            job.subclient = NinthGuid(i);
            job.items = {FileItem("/s" + std::to_string(i) + "/f.txt", 10 + i)};
            jobs.push_back(job);
        }
        return jobs;
    }
};

TEST_F(NineSubclientSplitTest, TheNinthWaitsForTheFirstOnItsLane) {
    g_othersStarted = 0;
    I2::SetSplitMomentHook(&SlowFirstHook);
    Split();
    const std::vector<std::string> events = m_events->Get();
    std::map<std::string, size_t> at;
    std::vector<std::string> lanes;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind("queued ", 0) == 0 && lanes.size() < 9) {
            lanes.push_back(events[i].substr(events[i].rfind(' ') + 1));
            continue;
        }
        at.emplace(events[i], i);
    }
    ASSERT_EQ(lanes.size(), 9u);
    EXPECT_EQ(lanes[8], lanes[0]);
    EXPECT_EQ(std::set<std::string>(lanes.begin(), lanes.begin() + 8).size(), 8u);
    ASSERT_TRUE(at.count("ended " + NinthVq(0)) && at.count("started " + NinthVq(8)));
    EXPECT_GT(at["started " + NinthVq(8)], at["ended " + NinthVq(0)]);
    for (int i = 1; i < 8; ++i) EXPECT_LT(at["started " + NinthVq(i)], at["ended " + NinthVq(0)]) << i;
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    EXPECT_EQ(DatabasesOfGroup().size(), 9u);
}

}  // namespace
}  // namespace IdxTest
