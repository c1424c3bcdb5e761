// Whether a compaction request compacts, and how it refuses: the due decision of the worker and
// of the compaction on an injected clock and configuration, and a refusal a row each, each seen
// from outside: the index file, what the management server heard, and what stays held.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "dbmanager/DbCache.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

constexpr int64_t kNow = kJob3Time + 400 * 86400;
constexpr int64_t kDay = 86400;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CompactionDecisionRoadTest : public MaintenanceRoadTest {};

TEST_F(CompactionDecisionRoadTest, DueDecision) {
    struct Case {
        const char* name;
        int64_t lastCompaction;  // relative to now
        std::optional<int> minPercentAged;
        bool force;
        bool runs;       // the compaction ran and stamped its time
        bool rewritten;  // the index file changed
    };
    const Case cases[] = {
        {"29 days 23 hours ago: skipped", -(29 * kDay + 23 * 3600), std::nullopt, false, false, false},
        {"30 days ago: compacted", -30 * kDay, std::nullopt, false, true, true},
        {"a future last compaction: skipped", 2 * kDay, std::nullopt, false, false, false},
        {"too few archive files aged: stamped only", -30 * kDay, 50, false, true, false},
        {"forced the day after: compacted", -kDay, std::nullopt, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ChangeProps([&c](DbProps& props) { props.set(DbProps::kLastCompactionTime, kNow + c.lastCompaction); });
        if (c.minPercentAged) {
            I2::Utils::ConfigLoader::SetOverride(CONFIGID_FULL_COMPACTION_MIN_PERCENT_AFILE_AGED, *c.minPercentAged);
        }
        I2::IndexStore::CloseAllIdle();  // their log copied in: the file as it stands
        const std::string file = Bytes(DbDir() + "/index.db");
        {
            I2::Utils::FakeClock clock(kNow);
            Compact(CompactRequest(c.force));
        }
        const DbProps props = PropsOnDisk();
        EXPECT_EQ(props.get(DbProps::kLastCompactionTime), c.runs ? kNow : kNow + c.lastCompaction);
        EXPECT_EQ(props.get(DbProps::kLastCompactionRunTime), c.runs ? kNow : 0);
        EXPECT_EQ(CompactionStatuses(), c.runs ? std::vector<int64_t>{1} : std::vector<int64_t>{});
        I2::IndexStore::CloseAllIdle();
        EXPECT_EQ(Bytes(DbDir() + "/index.db") != file, c.rewritten);
        EXPECT_EQ(IntegrityOf(), "ok");
    }
}

uint64_t NoFreeSpace(const std::string&) { return 0; }

TEST_F(CompactionDecisionRoadTest, RefusalsLeaveTheIndexAndGiveBackWhatTheyTook) {
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    const std::string key = std::string(PlayedIndex::kBackupSet) + ":" + PlayedIndex::kDbName;
    const std::string jobName = key + "_compaction";
    struct Case {
        const char* name;
        std::function<void(CompactionDecisionRoadTest&)> arrange;
        int64_t appType;  // 0: the index's
        const char* error;
    };
    const Case cases[] = {
        {"being upgraded",
         [](CompactionDecisionRoadTest& t) {
             I2::DbCache* cache = nullptr;
             ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->GetDbCache(t.Params(), cache).IsSuccess());
             ASSERT_TRUE(cache->CheckAndSetBeingUpgraded());
         },
         0, "Unable to compact now as upgrade/compaction is in progress."},
        {"already compacting",
         [](CompactionDecisionRoadTest& t) {
             I2::DbCache* cache = nullptr;
             ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->GetDbCache(t.Params(), cache).IsSuccess());
             ASSERT_TRUE(cache->SetUnderCompaction());
         },
         0, "Unable to compact now as upgrade/compaction is in progress."},
        {"database mutex held", [key](CompactionDecisionRoadTest&) { ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->AcquireDbMutex(key)); },
         0, "Unable to lock DB."},
        {"job name held",
         [jobName](CompactionDecisionRoadTest&) {
             bool created = false;
             ASSERT_NE(I2::IdxCTreeDbManager::Instance()->GetJobInfo(1, jobName, PlayedIndex::kBackupSet,
                                                                      PlayedIndex::kDbName, created, 5),
                       nullptr);
             ASSERT_TRUE(created);
         },
         0, "Error while creating JobInfo Object. possibly task already exist."},
        {"space short", [](CompactionDecisionRoadTest&) { I2::IdxCTreeDbManager::Instance()->SetFreeSpaceProbeForTests(&NoFreeSpace); },
         0, "Enough Free space not available."},
        {"unknown application type", [](CompactionDecisionRoadTest&) {}, 9999,
         "Failed to create CTreeApp object for AppType [9999]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
        ASSERT_EQ(Age({1}), 0);
        c.arrange(*this);
        I2::IndexStore::CloseAllIdle();
        const std::string file = Bytes(DbDir() + "/index.db");
        const DbProps propsBefore = PropsOnDisk();
        Indexing::CompactDbReq* request = CompactRequest(true);
        if (c.appType != 0) request->set(Indexing::CompactDbReq::kAppType, c.appType);
        EvLogCapture log;
        Compact(request);
        manager->SetFreeSpaceProbeForTests(nullptr);

        EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{0}));
        EXPECT_TRUE(log.Contains(std::string("Compaction failed for Db [db1]. Error: [")));
        EXPECT_TRUE(log.Contains(c.error)) << c.error;
        I2::IndexStore::CloseAllIdle();
        EXPECT_EQ(Bytes(DbDir() + "/index.db"), file);
        EXPECT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 1);
        EXPECT_EQ(PropsOnDisk().get(DbProps::kLastCompactionTime), propsBefore.get(DbProps::kLastCompactionTime));
        // Nothing of the worker's is left held; what the test took stays the test's.
        EXPECT_TRUE(manager->GetLockKinds(Params(), kCompactionJob).empty());
        if (std::string(c.name) != "database mutex held") {
            EXPECT_TRUE(manager->AcquireDbMutex(key));
        }
        manager->ReleaseDbMutex(key);
        bool created = false;
        I2::IdxCTreeDbManager::Instance()->GetJobInfo(1, jobName, PlayedIndex::kBackupSet, PlayedIndex::kDbName,
                                                     created, 6);
        EXPECT_EQ(created, std::string(c.name) != "job name held");
        (void)manager->ReleaseJobInfo(jobName, false, false);
        I2::DbCache* cache = nullptr;
        ASSERT_TRUE(manager->GetDbCache(Params(), cache).IsSuccess());
        cache->ClearBeingUpgraded();
        cache->ClearUnderCompaction();
    }
}

}  // namespace
}  // namespace IdxTest
