// Data aging and compaction end to end: aging the first job's archive file hides its items and
// counts it for the next compaction; a forced compaction then drops its rows from the index,
// which answers every read after that job as before, and leaves its emptied component behind. The
// compacted file keeps its pages' checksums.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "maintenance/AgingMoments.h"
#include "indexdb/PageChecksums.h"
#include "maintenance/MaintenanceRoad.h"
#include "reports/JobStatsFile.h"
#include "reports/JobStatsRecord.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

// The job-statistics rows of the database directory, by job id.
std::map<uint64_t, I2::JobStatsRecord> JobStatsRows(const std::string& dbDir) {
    std::map<uint64_t, I2::JobStatsRecord> rows;
    std::ifstream in(dbDir + "/" + I2::JobStatsFile::kFileName);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        I2::JobStatsRecord record;
        EXPECT_TRUE(record.Parse(line).IsSuccess()) << line;
        rows[record.GetJobId()] = record;
    }
    return rows;
}

int64_t FileSize(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

class AgingAndCompactionRoadTest : public MaintenanceRoadTest {};

TEST_F(AgingAndCompactionRoadTest, AgingHidesTheJobCountsItOnceAndMarksItInvalid) {
    ASSERT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 0);

    EXPECT_EQ(Age({1}), 0);
    EXPECT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 1);
    std::map<uint64_t, I2::JobStatsRecord> rows = JobStatsRows(DbDir());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[1].GetStatus() & I2::JobStatsFile::kStatusJobInvalid, 0);
    EXPECT_EQ(rows[2].GetStatus() & I2::JobStatsFile::kStatusJobInvalid, 0);
    EXPECT_EQ(rows[3].GetStatus() & I2::JobStatsFile::kStatusJobInvalid, 0);

    // The same request again ages nothing more: the count stays.
    EXPECT_EQ(Age({1}), 0);
    EXPECT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 1);
    // A number the index does not know ages nothing either.
    EXPECT_EQ(Age({99}), 0);
    EXPECT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 1);
}

void KillWhenThePropertiesAreWritten(I2::AgingMoment) { ::raise(SIGKILL); }

class AgingReportTest : public AgingAndCompactionRoadTest {
protected:
    // Ages archive file 1 in a child process killed once the properties are written.
    void AgeInChildKilledBeforeTheReport() {
        I2::BrowseRoad::WaitForPools();
        I2::IndexStore::CloseAllIdle();
        auto request = std::make_unique<Indexing::AfileTobackupSetGUID>();
        request->set(Indexing::AfileTobackupSetGUID::kGroup, PlayedIndex::kBackupSet);
        request->set(Indexing::AfileTobackupSetGUID::kDbName, PlayedIndex::kDbName);
        request->set(Indexing::AfileTobackupSetGUID::kAppType, s_index->AppType());
        request->edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = std::vector<int64_t>{1};
        const pid_t child = ::fork();
        if (child == 0) {
            // Only this thread lives on here: the aging runs on it, not on the pools.
            I2::SetAgingMomentHook(&KillWhenThePropertiesAreWritten);
            auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
            if (app != nullptr) (void)app->AgeAfiles(request.get());
            ::_exit(0);
        }
        ASSERT_TRUE(ReapKilledChild(child));
    }
};

// The report's rows lag the index where an aging was killed after the properties and before the
// report, or where a line of the report is no row: the next aging, of anything, marks every job
// whose archive files have all aged, and keeps the line it cannot read.
TEST_F(AgingReportTest, TheNextAgingMarksTheJobsAnEarlierOneLeftValid) {
    const std::string garbage = "not a row of the report";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed between the properties and the report" : "a line of the report that is no row");
        TearDown();
        SetUp();
        if (killed) {
            AgeInChildKilledBeforeTheReport();
        } else {
            std::ofstream(DbDir() + "/" + I2::JobStatsFile::kFileName, std::ios::app) << garbage << "\n";
            ASSERT_EQ(Age({1}), 0);
        }
        ASSERT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 1);
        ASSERT_EQ(Age({2}), 0);
        std::ifstream in(DbDir() + "/" + I2::JobStatsFile::kFileName);
        std::map<uint64_t, int32_t> invalid;
        bool garbageKept = false;
        for (std::string line; std::getline(in, line);) {
            garbageKept = garbageKept || line == garbage;
            I2::JobStatsRecord record;
            if (record.Parse(line).IsSuccess()) {
                invalid[record.GetJobId()] = record.GetStatus() & I2::JobStatsFile::kStatusJobInvalid;
            }
        }
        EXPECT_EQ(invalid, (std::map<uint64_t, int32_t>{{1, I2::JobStatsFile::kStatusJobInvalid},
                                                         {2, I2::JobStatsFile::kStatusJobInvalid},
                                                         {3, 0}}));
        EXPECT_EQ(garbageKept, !killed);
        EXPECT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 2);
    }
}

TEST_F(AgingAndCompactionRoadTest, ForcedCompactionDropsTheAgedJobAndKeepsEveryLaterRead) {
    ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
    ASSERT_EQ(Age({1}), 0);
    const std::vector<I2::BrowseRoad::Received> before = ReadsAfterJob1();
    I2::IndexStore::CloseAllIdle();  // the log copied in: the file holds the whole index
    const int64_t sizeBefore = FileSize(DbDir() + "/index.db");
    ASSERT_EQ(ComponentsOf(PropsOnDisk()), (std::vector<std::string>{"default/2", "default/1"}));
    ASSERT_TRUE(std::filesystem::exists(DbDir() + "/default/2"));

    {
        EvLogCapture log;
        Compact(CompactRequest(true));
        EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{1})) << testing::PrintToString(log.Texts());
    }
    EXPECT_EQ(IntegrityOf(), "ok");
    const std::vector<I2::BrowseRoad::Received> after = ReadsAfterJob1();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameReads(before[i], after[i])) << "read " << i;
    EXPECT_FALSE(PathsOf(after[2]).empty());  // "/home" seen after the full job

    const DbProps props = PropsOnDisk();
    EXPECT_EQ(ComponentsOf(props), (std::vector<std::string>{"default/1"}));
    EXPECT_FALSE(std::filesystem::exists(DbDir() + "/default/2"));
    I2::IndexStore::CloseAllIdle();
    // A file of a few pages a table may keep its size: it never grows.
    EXPECT_LE(FileSize(DbDir() + "/index.db"), sizeBefore);
    EXPECT_EQ(props.get(DbProps::kAfilesAgedSinceCompaction), 0);
    EXPECT_EQ(props.get(DbProps::kCompactedOnce), 1);
    const int64_t pruneTime = props.get(DbProps::kPruneTime);
    EXPECT_GT(pruneTime, kJob1Time + 10);
    EXPECT_NE(props.get(DbProps::kLastCompactionTime), 0);
    EXPECT_EQ(PostCompactionOperations(), 1);
    // The compaction time reached the management server.
    int statistics = 0;
    for (const KeskMessageBase& sent : I2::Utils::VelmarCallHelper::Instance(false)->GetRequests()) {
        if (sent.getTagID() == Indexing::SetIdxDbStatistics::kClassHash) ++statistics;
    }
    EXPECT_EQ(statistics, 1);
    EXPECT_TRUE(I2::LogManagerOutbox::Instance()->GetMessages().empty());

    // A second compaction has nothing left to prune: the first-time operation is not sent again
    // and the prune time stays.
    Compact(CompactRequest(true));
    EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(PostCompactionOperations(), 1);
    EXPECT_EQ(PropsOnDisk().get(DbProps::kCompactedOnce), 1);
    EXPECT_EQ(PropsOnDisk().get(DbProps::kPruneTime), pruneTime);
    EXPECT_EQ(IntegrityOf(), "ok");
    const std::vector<I2::BrowseRoad::Received> again = ReadsAfterJob1();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameReads(before[i], again[i])) << "read " << i;
}

// Job 1, alone in component 2, ends at a known second: a compaction prunes an aged job that ended
// before the prune time (now, with no retention days), never one that ended in that very second.
class PruneTimeBoundaryTest : public MaintenanceRoadTest {
protected:
    static constexpr int64_t kJob1End = kJob1Time + 50;
    std::vector<PlayedJob> Jobs() const override {
        std::vector<PlayedJob> jobs = MaintenanceJobs();
        jobs[0].endTime = kJob1End;
        return jobs;
    }
};

TEST_F(PruneTimeBoundaryTest, AJobEndingAtThePruneTimeIsKeptAndOneEndingBeforeItIsPruned) {
    const struct {
        int64_t compactedAt;
        std::vector<std::string> components;
    } cases[] = {
        {kJob1End, {"default/2", "default/1"}},
        {kJob1End + 1, {"default/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compactedAt - kJob1End);
        TearDown();
        SetUp();
        ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
        ASSERT_EQ(Age({1}), 0);
        {
            I2::Utils::FakeClock clock(static_cast<time_t>(c.compactedAt));
            Compact(CompactRequest(true));
        }
        EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{1}));
        EXPECT_EQ(PropsOnDisk().get(DbProps::kPruneTime), c.compactedAt);
        EXPECT_EQ(ComponentsOf(PropsOnDisk()), c.components);
        EXPECT_EQ(IntegrityOf(), "ok");
    }
}

// Job 1 fills many pages of its component's tables: pruning it must give them back.
class LargeAgedJobCompactionTest : public MaintenanceRoadTest {
protected:
    std::vector<PlayedJob> Jobs() const override {
        std::vector<PlayedJob> jobs = MaintenanceJobs();
        for (int i = 0; i < 2000; ++i) {
            jobs[0].items.push_back(FileItem("/old/many/file-with-a-longer-name-" + std::to_string(i) + ".txt", 100 + i));
        }
        return jobs;
    }
};

TEST_F(LargeAgedJobCompactionTest, ForcedCompactionThatPrunesTheJobLeavesASmallerFile) {
    ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
    // A compaction that prunes nothing gives the size of the index in as few pages as it needs.
    Compact(CompactRequest(true));
    I2::IndexStore::CloseAllIdle();  // the log copied in: the file holds the whole index
    const int64_t sizeUnpruned = FileSize(DbDir() + "/index.db");

    ASSERT_EQ(Age({1}), 0);
    Compact(CompactRequest(true));
    ASSERT_EQ(CompactionStatuses(), (std::vector<int64_t>{1, 1}));
    I2::IndexStore::CloseAllIdle();
    const int64_t sizePruned = FileSize(DbDir() + "/index.db");
    EXPECT_GT(sizePruned, 0);
    EXPECT_LT(sizePruned, sizeUnpruned);
    EXPECT_EQ(IntegrityOf(), "ok");

    // The compacted file keeps a checksum in every page, and its pages are checked when read: a
    // byte changed on the disk is found.
    std::fstream file(DbDir() + "/index.db", std::ios::in | std::ios::out | std::ios::binary);
    char header[100] = {};
    ASSERT_TRUE(file.read(header, sizeof header));
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(header[20])), I2::PageChecksums::kReserveBytes);
    const int64_t pageSize = (static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]);
    ASSERT_GT(sizePruned, 3 * pageSize);
    char byte = 0;
    file.seekg(2 * pageSize + 200);
    ASSERT_TRUE(file.get(byte));
    file.seekp(2 * pageSize + 200);
    ASSERT_TRUE(file.put(static_cast<char>(byte ^ 0x5a)));
    file.close();
    I2::IndexStore::CloseAllIdle();  // a connection kept idle trusts the pages it has checked
    // The page's checksum fails its read (an I/O error of the data), before SQLite's own check.
    const std::string damaged = IntegrityOf();
    EXPECT_NE(damaged.find("disk I/O error"), std::string::npos) << damaged;
}

}  // namespace
}  // namespace IdxTest
