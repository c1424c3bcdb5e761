// The job-statistics row of a committed backup job: where the file goes, what each column holds,
// appending without a second header, no file when the properties cannot be read, refusal of a
// job that is not a backup job, and no deadlock when the caller already holds the job-end lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/CoreRecords.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "messages/MessageClasses.h"
#include "playback/CreateJobStatsReport.h"
#include "playback/JobStatsReport.h"
#include "reports/ReportFileHandler.h"
#include "support/IndexHome.h"

namespace {

namespace fs = std::filesystem;
using namespace I2;

// Spelled out in full so that renaming, reordering or adding a column fails the first test, which
// compares this text byte for byte with the start of the file.
const std::string kHeaderLine =
    "Total Files in Index,Job Id,Total Commands,Added Files,Deleted Folders,Deleted Files,Seconds To Playback,"
    "Start Time,End Time,Modified Files,Job Type,Hostname,Timestamp,Status,Root Size,Invalid MIME Classification";

// Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string, so a
// missing report fails the header check instead of passing unseen.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Indexing::DbProps PropsWithTotalFiles(int64_t totalFiles) {
    Indexing::DbProps props;
    props.edit(Indexing::DbProps::kPlaybackStats).set(Indexing::DbPlaybackStats::kTotalFilesInIndex, totalFiles);
    return props;
}

class CreateJobStatsReportTest : public ::testing::Test {
protected:
    // Sets paths and inputs but creates no database directory; a test does that itself, directly
    // or through WriteProps. The counters all differ, so a value written under the wrong column
    // shows up. The comma in the client name would split the row into one field too many if it
    // were written without escaping.
    void SetUp() override {
        m_index.emplace("jobstats");
        home = m_index->Path();
        dbDir = (home / "bs1" / "db1").string();
        reportPath = dbDir + "/JobStats.csv";
        job.SetClientName("client,1");
        job.SetBkpType(2);
        job.SetStartTime(1700000000);
        job.SetEndTime(1700000300);
        counters.commandsPlayed = 11;
        counters.addItemCommands = 99;  // not a column of the report
        counters.deletedFiles = 3;
        counters.deletedFolders = 4;
        counters.invalidDeleteCommands = 98;
        counters.addedFiles = 6;
        counters.modifiedFiles = 7;
        counters.mimeTypeChanges = 8;
    }
    void TearDown() override { m_index.reset(); }

    // The directory has to exist before the dump. A failed ASSERT here leaves only this helper,
    // and the calling test runs on.
    void WriteProps(const Indexing::DbProps& props) {
        fs::create_directories(dbDir);
        ASSERT_TRUE(Utils::DumpDbPropsToDisk(dbDir, props).IsSuccess());
    }

    // Uses EXPECT because ASSERT needs a function returning void. After a failure the vector may
    // therefore be short, so tests check its size before indexing it.
    std::vector<JobStatsRecord> ReadRecords() {
        JobStatsReport report;
        ReportFileHandler handler;
        EXPECT_TRUE(handler.Open(reportPath, std::ios_base::in).IsSuccess());
        std::vector<JobStatsRecord> records;
        EXPECT_TRUE(report
                        .ForEach(
                            [&records](JobStatsRecord& record) {
                                records.push_back(record);
                                return KeskError();
                            },
                            handler, true)
                        .IsSuccess());
        return records;
    }

    std::optional<IdxTest::IndexHome> m_index;
    fs::path home;
    std::string dbDir;
    std::string reportPath;
    BackupJobInfo job{"job-1", "bs1", "db1", 501};
    PlayBackDebugInfo counters;
    // Built with empty properties, so the 1234 files expected in the first test can only come from
    // the properties file on disk.
    DbCache cache{"", Indexing::DbProps()};
};

TEST_F(CreateJobStatsReportTest, FirstJobCreatesTheFileAndLaterJobsAppend) {
    WriteProps(PropsWithTotalFiles(1234));
    EXPECT_EQ(JobStatsDbDirectory(job), dbDir);

    // The last two arguments are the root size and the status: 65536 and 0 here come back from
    // GetRootSize and GetStatus, as do 100 and 2 for the second job.
    ASSERT_TRUE(CreateJobStatsReport(&job, counters, &cache, 65536, 0).IsSuccess());
    const std::string afterFirst = ReadAll(reportPath);
    // A reverse search from position 0 can match only at the very start, so this is a prefix test.
    ASSERT_EQ(afterFirst.rfind(kHeaderLine + "\n", 0), 0u) << afterFirst;

    job.SetJobId(502);
    ASSERT_TRUE(CreateJobStatsReport(&job, counters, &cache, 100, 2).IsSuccess());
    const std::string afterSecond = ReadAll(reportPath);
    EXPECT_EQ(afterSecond.rfind(afterFirst, 0), 0u);  // the first row is kept as written
    // Starting at 1 steps over the header at position 0, so any match would be a second header.
    EXPECT_EQ(afterSecond.find(kHeaderLine, 1), std::string::npos);

    std::vector<JobStatsRecord> records = ReadRecords();
    ASSERT_EQ(records.size(), 2u);
    const JobStatsRecord& row = records[0];
    EXPECT_EQ(row.GetTotalFilesInIndex(), 1234u);
    EXPECT_EQ(row.GetJobId(), 501u);
    EXPECT_EQ(row.GetTotalCommands(), 11u);
    EXPECT_EQ(row.GetAddedFiles(), 6u);
    EXPECT_EQ(row.GetDeletedFolders(), 4u);
    EXPECT_EQ(row.GetDeletedFiles(), 3u);
    // The elapsed time is not fixed by the test's inputs, so only its sign is checked.
    EXPECT_GE(row.GetSecondsToPlayback(), 0.0);
    EXPECT_EQ(row.GetStartTime(), 1700000000);
    EXPECT_EQ(row.GetEndTime(), 1700000300);
    EXPECT_EQ(row.GetModifiedFiles(), 7u);
    EXPECT_EQ(row.GetJobType(), 2);
    EXPECT_EQ(row.GetHostName(), "client,1");
    EXPECT_GT(row.GetTimestamp(), 0);
    EXPECT_EQ(row.GetStatus(), 0);
    EXPECT_EQ(row.GetRootSize(), 65536u);
    EXPECT_EQ(row.GetMimeTypeChange(), 8u);

    EXPECT_EQ(records[1].GetJobId(), 502u);
    EXPECT_EQ(records[1].GetStatus(), 2);
    EXPECT_EQ(records[1].GetRootSize(), 100u);
}

// A readable file that lacks the statistics counts as a total of 0 and the row is still written,
// unlike a missing file, which is an error.
TEST_F(CreateJobStatsReportTest, PropertiesWithoutPlaybackStatisticsStillGetARow) {
    WriteProps(Indexing::DbProps());
    ASSERT_TRUE(CreateJobStatsReport(&job, counters, &cache, 0, 2).IsSuccess());
    std::vector<JobStatsRecord> records = ReadRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetTotalFilesInIndex(), 0u);
}

TEST_F(CreateJobStatsReportTest, UnreadablePropertiesOrBadArgumentsWriteNothing) {
    // With the directory in place, the properties file is the only thing missing.
    fs::create_directories(dbDir);
    EXPECT_TRUE(CreateJobStatsReport(&job, counters, &cache, 0, 0).IsError());
    EXPECT_FALSE(fs::exists(reportPath));

    // From here the properties are readable, so the refusals below must come from the arguments.
    WriteProps(PropsWithTotalFiles(1));
    IndexingJobInfo browseJob(3, "browse-1", "bs1", "db1", 9);
    EXPECT_EQ(CreateJobStatsReport(&browseJob, counters, &cache, 0, 0).GetErrNo(), 22);
    EXPECT_EQ(CreateJobStatsReport(nullptr, counters, &cache, 0, 0).GetErrNo(), 22);
    EXPECT_EQ(CreateJobStatsReport(&job, counters, nullptr, 0, 0).GetErrNo(), 22);
    EXPECT_FALSE(fs::exists(reportPath));
}

TEST_F(CreateJobStatsReportTest, CallerHoldingTheJobEndLockDoesNotDeadlock) {
    WriteProps(PropsWithTotalFiles(5));
    // Run where a deadlock shows as a time-out instead of a hung test.
    auto result = std::async(std::launch::async, [this] {
        // Taken on the thread that makes the call, since a recursive lock can be taken again only
        // by its owner. Held on the test's thread, it would shut the worker out.
        RecursiveMutexLock held(cache.GetJobEndProcessingLock());
        return CreateJobStatsReport(&job, counters, &cache, 0, 0).IsSuccess();
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlocked";
    EXPECT_TRUE(result.get());
    // Success alone is not enough: the row must also have reached the file, once.
    EXPECT_EQ(ReadRecords().size(), 1u);
}

}  // namespace
