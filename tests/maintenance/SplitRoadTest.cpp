// A backup-set split end to end: each subclient's index answers exactly its own jobs, the
// backup-set index is gone, the management server hears the usages and status 2 once; a split
// that fails at any step leaves the backup-set index as it was and reports status 3.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "maintenance/SplitRoad.h"

namespace IdxTest {
namespace {

using Items = std::vector<std::pair<std::string, int64_t>>;

// What a find of each subclient's components answers at each of its job times, and on restore.
struct ExpectedReads {
    const char* vq;
    const char* component;
    uint64_t job;
    Items items;    // restored
    Items browsed;  // the top folder's children
};

// A restore lists folders without a size; a browse shows a folder with the size of its live files.
const std::vector<ExpectedReads>& SubclientReads() {
    static const std::vector<ExpectedReads> reads = {
        {kSubA.vq, "1", 1, {{"/", 0}, {"/a", 0}, {"/a/f1.txt", 100}, {"/a/f2.txt", 200}}, {{"/a", 150}}},
        {kSubA.vq, "1", 4, {{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}, {{"/a", 150}}},
        {kSubB.vq, "1", 2, {{"/", 0}, {"/b", 0}, {"/b/g1.txt", 300}}, {{"/b", 300}}},
        {kSubB.vq, "1", 5, {{"/", 0}, {"/b", 0}, {"/b/g1.txt", 300}}, {{"/b", 300}}},
        {kSubB.vq, "2", 5, {{"/", 0}, {"/b2", 0}, {"/b2/g2.txt", 600}}, {{"/b2", 600}}},
        {kSubC.vq, "2", 3, {{"/", 0}, {"/c", 0}, {"/c/h1.txt", 400}, {"/c/sub", 0}, {"/c/sub/h2.txt", 500}}, {{"/c", 950}}},
        {kSubC.vq, "2", 6, {{"/", 0}, {"/c", 0}, {"/c/h1.txt", 450}, {"/c/sub", 0}, {"/c/sub/h2.txt", 500}}, {{"/c", 950}}},
    };
    return reads;
}

TEST_F(SplitRoadTest, ThreeSubclientsEachGetTheirOwnIndex) {
    Split();
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_FALSE(std::filesystem::exists(s_index->Home() + "/Temp/SI/" + PlayedIndex::kBackupSet));

    const struct {
        const char* vq;
        std::vector<std::string> components;
        const char* jobGuid;
    } props[] = {
        {kSubA.vq, {"default/1"}, kSubA.vq},
        {kSubB.vq, {"default/1", "default/2"}, kSubB.vq},
        {kSubC.vq, {"default/2"}, kSubC.vq},
    };
    for (const auto& p : props) {
        SCOPED_TRACE(p.vq);
        Indexing::DbProps read;
        ASSERT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(p.vq), read).IsSuccess());
        EXPECT_EQ(SplitComponentsOf(read), p.components);
        EXPECT_EQ(read.get(Indexing::DbProps::kLastCompactionTime), 0);
        EXPECT_EQ(read.get(Indexing::DbProps::kCompactionChangeCounter), 0);
        EXPECT_FALSE(read.has(Indexing::DbProps::kResetOnSplitObject));
        EXPECT_EQ(IndexIntegrity(DbDir(p.vq)), "ok");
    }
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job), false), r.browsed);
    }

    const std::vector<PlayedJob> jobs = SplitJobs();
    const struct {
        const char* own;
        const char* other;
        const PlayedJob& job;
        const char* path;
    } guids[] = {
        {kSubA.vq, kSubB.vq, jobs[0], "/a/f1.txt"},
        {kSubB.vq, kSubA.vq, jobs[1], "/b/g1.txt"},
    };
    for (const auto& g : guids) {
        SCOPED_TRACE(g.path);
        const std::string guid = PlayedIndex::VersionGuidOf(g.job, g.path);
        EXPECT_EQ(FoundByGuid(g.own, guid), std::vector<std::string>{g.path});
        EXPECT_TRUE(FoundByGuid(g.other, guid).empty());
    }

    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    const std::vector<std::vector<std::pair<std::string, int64_t>>> usages = Usages();
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0], (std::vector<std::pair<std::string, int64_t>>{{kSubA.vq, 150}, {kSubB.vq, 900}, {kSubC.vq, 950}}));
}


// ---- Failures: the hook records every worker and fails the step a case names.

SplitEvents* g_events = nullptr;
I2::SplitMoment g_failAt = I2::SplitMoment::kWorkerQueued;
std::string g_failSubject;  // the subclient whose step fails; none: no step fails
std::string g_stopAtStart;  // the subclient whose start stops the job
int g_reportsBeforeLastEnd = -1;

int PostCompactionCalls() {
    int count = 0;
    for (const auto& call : I2::Utils::VelmarCallHelper::Instance(false)->GetCalls()) {
        if (call.kind == I2::Utils::VelmarCallHelper::kPostCompactionOperation) ++count;
    }
    return count;
}

KeskError RecordingHook(I2::SplitMoment moment, const std::string& subject, int64_t lane) {
    switch (moment) {
        case I2::SplitMoment::kWorkerQueued: g_events->Add("queued " + subject + " " + std::to_string(lane)); break;
        case I2::SplitMoment::kWorkerStarted: g_events->Add("started " + subject); break;
        case I2::SplitMoment::kWorkerEnded:
            g_events->Add("ended " + subject);
            g_reportsBeforeLastEnd = PostCompactionCalls();
            break;
        default: break;
    }
    if (moment == I2::SplitMoment::kWorkerStarted && subject == g_stopAtStart) {
        EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->StopJob("bs1:db1_SplitBackupset").IsSuccess());
        // The preparation sees the stop while this worker still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (moment == g_failAt && subject == g_failSubject) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Injected failure");
    return KeskError();
}

class SplitFailureTest : public SplitRoadTest {
protected:
    void SetUp() override {
        SplitRoadTest::SetUp();
        m_events = std::make_unique<SplitEvents>();
        g_events = m_events.get();
        g_failSubject.clear();
        g_stopAtStart.clear();
        g_reportsBeforeLastEnd = -1;
        I2::SetSplitMomentHook(&RecordingHook);
    }
    int Count(const std::string& prefix) {
        int count = 0;
        for (const std::string& event : m_events->Get()) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    std::unique_ptr<SplitEvents> m_events;
};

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
        // The preparation holds a pool thread while its workers need eight more.
        {"the database pool is too small",
         [&] {
             I2::Utils::ConfigLoader::SetOverride("DB_POOL_THREADS", 8);
             manager->Reset();
         },
         [&] {
             I2::Utils::ConfigLoader::SetOverride("DB_POOL_THREADS", 10);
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
    EXPECT_EQ(g_reportsBeforeLastEnd, 0);  // the tail reported only once every worker had ended
    EXPECT_EQ(Statuses(), std::vector<int64_t>{3});
    EXPECT_TRUE(Usages().empty());
    EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{PlayedIndex::kDbName});
}

TEST_F(SplitFailureTest, ARerunReusesCompleteWorkCopiesAndRebuildsALeftover) {
    g_failAt = I2::SplitMoment::kWorkCopyHalfBuilt;
    g_failSubject = kSubC.vq;
    Split();
    ASSERT_EQ(Statuses(), std::vector<int64_t>{3});
    Indexing::DbProps props;
    EXPECT_TRUE(I2::Utils::ReadDbPropsFromDisk(WorkCopy(kSubA.vq), props).IsSuccess());
    EXPECT_FALSE(I2::Utils::ReadDbPropsFromDisk(WorkCopy(kSubC.vq), props).IsSuccess());
    const ino_t builtA = InodeOf(WorkCopy(kSubA.vq) + "/index.db");
    ASSERT_NE(builtA, 0u);

    g_failSubject.clear();
    Split();
    EXPECT_EQ(Statuses(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_EQ(InodeOf(DbDir(kSubA.vq) + "/index.db"), builtA);  // moved, not built again
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
    }
}

// ---- One subclient: its index is the backup-set index renamed.

class OneSubclientSplitTest : public SplitRoadTest {
protected:
    std::vector<PlayedJob> Jobs() const override {
        const std::vector<PlayedJob> all = SplitJobs();
        return {all[0], all[3]};
    }
};

TEST_F(OneSubclientSplitTest, TheBackupSetIndexIsRenamed) {
    // Every item a browse and a restore answer, as it was sent.
    const auto answered = [this](const std::string& dbName, int64_t to) {
        std::vector<std::string> items;
        for (bool restore : {false, true}) {
            RequestBuilder builder = restore ? RequestBuilder::Restore("/") : RequestBuilder::Browse("/a");
            builder.Database(PlayedIndex::kBackupSet, dbName).View("default", "1").Times(0, to).DataQuery("q", 0, 1000, {}, 1);
            for (const auto& item : Send(std::move(builder), m_session + "-" + std::to_string(++m_reads)).items) {
                items.push_back(item.AsString());
            }
        }
        return items;
    };
    const std::vector<std::string> atFull = answered(PlayedIndex::kDbName, EndOf(1));
    const std::vector<std::string> atIncremental = answered(PlayedIndex::kDbName, EndOf(4));
    const ino_t file = InodeOf(DbDir() + "/index.db");
    Split();
    EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{kSubA.vq});
    EXPECT_EQ(InodeOf(DbDir(kSubA.vq) + "/index.db"), file);
    EXPECT_EQ(answered(kSubA.vq, EndOf(1)), atFull);
    EXPECT_EQ(answered(kSubA.vq, EndOf(4)), atIncremental);
    EXPECT_EQ(atFull.size(), 6u);  // /a/f1.txt and /a/f2.txt browsed, "/", /a and both restored
    EXPECT_EQ(ItemsOf(kSubA.vq, "1", EndOf(4)), (Items{{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}));
    EXPECT_FALSE(std::filesystem::exists(s_index->Home() + "/Temp/SI"));
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    EXPECT_EQ(Usages(), (std::vector<std::vector<std::pair<std::string, int64_t>>>{{{kSubA.vq, 150}}}));
}

// ---- Nine subclients on eight lanes.

std::string NinthGuid(int i) { return "d000000000000000000000000000000" + std::to_string(i); }
std::string NinthVq(int i) { return "D0000000-0000-0000-0000-00000000000" + std::to_string(i); }

KeskError SlowFirstHook(I2::SplitMoment moment, const std::string& subject, int64_t lane) {
    KeskError err = RecordingHook(moment, subject, lane);
    // Subclient 0 holds its lane long enough for every other lane to start.
    if (moment == I2::SplitMoment::kWorkerStarted && subject == NinthVq(0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return err;
}

class NineSubclientSplitTest : public SplitFailureTest {
protected:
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
