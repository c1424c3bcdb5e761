// Backup jobs played end to end through the playback handler, as the host hands them over: the
// logs of a job queued on their stream lane are played in order, one run taking ten waiting logs
// at once, with the database's logs-to-play count back at zero; a whole job with its job-commit
// file, whichever comes first, is committed once, with its items in the index and its row in
// "JobStats.csv".
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/RequestHandlerFixture.h"
#include "support/ActionLogFixture.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"
#include "support/PlaybackFixture.h"

namespace I2 {
namespace {

using namespace IdxTest;

constexpr uint64_t kJob = 21;
constexpr int64_t kJobCommitFile = 1;

std::atomic<int> g_propsWrites{0};
void CountPropsWrite(const std::string&) { ++g_propsWrites; }

class PlaybackEndToEndTest : public DatabaseRequestTest {
protected:
    void SetUp() override {
        DatabaseRequestTest::SetUp();  // each round of a table gets a home and logs of its own
        m_previousLevel = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(5);  // the driver's progress lines
    }
    void TearDown() override {
        DatabaseRequestTest::TearDown();
        EvDebug::SetDefaultDebugLevel(m_previousLevel);
    }

    // A job of about logCount logs of stream "1" with its job-commit file.
    void WriteJob(uint32_t logCount) {
        IdxTest::ActionLogJobSpec spec = IdxTest::JobOfLogsSpec(m_home->file("logs"), kJob, logCount);
        spec.stream.appType = kFsAppType;
        spec.stream.clientName = "client1";
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        ASSERT_GE(m_job.logPaths.size(), logCount);
        ASSERT_FALSE(m_job.jobCommitPath.empty());
    }

    void Queue(const std::string& path, int64_t type = 0) {
        auto* request = IdxTest::NewPlaybackRequest(path, m_job.streamInfo, type);
        ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(request)).IsSuccess()) << path;
    }

    // The lane the stream's logs wait on.
    static int64_t LogLane() { return Key(Utils::MangleStreamId("1", "default", "1")) + Key("db1") + 1; }

    size_t CountNotices(const std::string& kind, bool failed = false) {
        size_t count = 0;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == kind && note.jobId == kJob && note.flag == failed) ++count;
        }
        return count;
    }

    void ExpectJobCommittedOnceWithItsRows() {
        EXPECT_EQ(CountNotices("JobEnd"), 1u);
        EXPECT_EQ(CountNotices("JobEnd", true), 0u);
        EXPECT_EQ(CountNotices("JobCommitted"), 1u);
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);

        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kFsAppType));
        auto* reader = dynamic_cast<IdxFSApp*>(app.get());
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(reader->OpenDb(db_params_t("bs1", "db1"), DBMODE_READ).IsSuccess());
        FSView* fsView = nullptr;
        ASSERT_TRUE(reader->OpenFsView("default", "1", fsView).IsSuccess());
        for (const std::string& file : m_job.filePaths) EXPECT_NE(fsView->PathExists(file), 0u) << file;
        ASSERT_TRUE(reader->CloseDb().IsSuccess());

        const std::vector<JobStatsRecord> rows = IdxTest::JobStatsRowsOf(DbDir() + "/JobStats.csv");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].GetJobId(), kJob);
        // The first job's row counts every item it added (more than its files: its folders too) in
        // the index's total, and carries the job's times.
        EXPECT_GT(rows[0].GetAddedFiles(), m_job.filePaths.size());
        EXPECT_EQ(rows[0].GetTotalFilesInIndex(), rows[0].GetAddedFiles());
        EXPECT_GT(rows[0].GetStartTime(), 0);
        EXPECT_GE(rows[0].GetEndTime(), rows[0].GetStartTime());
    }

    int m_previousLevel = 1;
    IdxTest::ActionLogJob m_job;
    EvLogCapture m_log;
};

TEST_F(PlaybackEndToEndTest, ARunTakesTenWaitingLogsOfItsLanePlaysInOrderAndTheCountsBalance) {
    WriteJob(14);
    const size_t logs = m_job.logPaths.size();
    ASSERT_GT(logs, 11u);  // one run's log, ten it takes, and more left waiting
    {
        // The lane is held while every log is queued, so that they all wait behind each other.
        LaneGate gate(LogLane());
        for (const std::string& path : m_job.logPaths) Queue(path);
        ASSERT_TRUE(WaitForPending(LogLane(), logs));
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), static_cast<int64_t>(logs));
        m_log.Clear();
    }
    WaitForIdle();

    EXPECT_EQ(m_log.Count("Picked [10] log from the thread pool"), 1u);
    EXPECT_EQ(m_log.Count("Picked ["), 1u) << "the logs left after the first run are too few to be taken at once";
    std::vector<std::string> started;
    for (const std::string& text : m_log.Texts()) {
        const std::string prefix = "Starting playback of log at [";
        if (text.rfind(prefix, 0) == 0) started.push_back(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    }
    EXPECT_EQ(started, m_job.logPaths);
    EXPECT_FALSE(m_log.Contains("Playback failed with error"));
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);
    EXPECT_EQ(CountNotices("JobCommitted"), 0u) << "no job-commit file yet";

    Queue(m_job.jobCommitPath, kJobCommitFile);
    WaitForIdle();
    ExpectJobCommittedOnceWithItsRows();
}

TEST_F(PlaybackEndToEndTest, AWholeJobIsCommittedOnceWhicheverComesFirstItsCommitFileOrItsLogs) {
    for (const bool commitFileFirst : {true, false}) {
        SCOPED_TRACE(commitFileFirst ? "job-commit file first" : "job-commit file last");
        if (!commitFileFirst) {  // a fresh manager, home and job
            TearDown();
            SetUp();
        }
        WriteJob(3);
        if (commitFileFirst) {
            Queue(m_job.jobCommitPath, kJobCommitFile);
            WaitForIdle();
            EXPECT_EQ(CountNotices("JobCommitted"), 0u);
        }
        for (const std::string& path : m_job.logPaths) Queue(path);
        WaitForIdle();
        if (!commitFileFirst) {
            EXPECT_EQ(CountNotices("JobCommitted"), 0u);
            Queue(m_job.jobCommitPath, kJobCommitFile);
            WaitForIdle();
        }
        EXPECT_FALSE(m_log.Contains("Playback failed with error"));
        ExpectJobCommittedOnceWithItsRows();
        m_log.Clear();
    }
}

TEST_F(PlaybackEndToEndTest, AFirstFullJobsCommitWritesThePropertiesOnceWithItsTotalAndItsSizeComputation) {
    WriteJob(3);
    for (const std::string& path : m_job.logPaths) Queue(path);
    WaitForIdle();
    {
        // Each write of the properties file is synced twice (the file, its folder): a commit that
        // wrote it once per fact made the user wait for each.
        g_propsWrites = 0;
        Utils::SetDbPropsBeforeRenameHook(&CountPropsWrite);
        struct Unhook {
            ~Unhook() { Utils::SetDbPropsBeforeRenameHook(nullptr); }
        } unhook;
        Queue(m_job.jobCommitPath, kJobCommitFile);
        WaitForIdle();
    }
    ExpectJobCommittedOnceWithItsRows();
    EXPECT_EQ(g_propsWrites, 1);

    Indexing::DbProps props;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(), props).IsSuccess());
    const std::vector<JobStatsRecord> rows = IdxTest::JobStatsRowsOf(DbDir() + "/JobStats.csv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(props.get(Indexing::DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex),
              rows[0].GetTotalFilesInIndex());
    EXPECT_GT(props.get(Indexing::DbProps::kLastFullSizeComputationTime), 0) << "the first commit computes every size";
}

TEST_F(PlaybackEndToEndTest, EveryJobARunCommitsGetsItsOwnCommittedNotice) {
    // Three jobs of one stream, their logs waiting behind each other on the stream's lane: one run
    // plays the first log and takes the ten next (the rest of the first job, the whole second job,
    // the first log of the third), so it commits the first two jobs, whose job-commit files came
    // in first. The third job has no job-commit file and is never committed.
    struct JobShape {
        uint32_t fileCount;
        uint32_t commandsPerLog;
        bool withCommitFile;
        size_t logs;
    };
    const JobShape shapes[] = {{3, 4, true, 2}, {4, 1, true, 8}, {3, 4, false, 2}};
    std::vector<IdxTest::ActionLogJob> jobs(3);
    for (uint64_t k = 0; k < jobs.size(); ++k) {
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home->file("jobs-" + std::to_string(k));
        spec.stream.jobId = kJob + k;
        spec.stream.backupType = k == 0 ? 0x2 : 0x4;
        spec.stream.appType = kFsAppType;
        spec.stream.dbGroup = "bs1";
        spec.stream.dbName = "db1";
        spec.stream.clientName = "client1";
        spec.fileCount = shapes[k].fileCount;
        spec.commandsPerLog = shapes[k].commandsPerLog;
        spec.writeJobCommit = shapes[k].withCommitFile;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, jobs[k]).IsSuccess());
        ASSERT_EQ(jobs[k].logPaths.size(), shapes[k].logs);
        if (!shapes[k].withCommitFile) continue;
        m_job = jobs[k];
        Queue(jobs[k].jobCommitPath, kJobCommitFile);
        WaitForIdle();
    }
    size_t logs = 0;
    {
        LaneGate gate(LogLane());
        for (const IdxTest::ActionLogJob& job : jobs) {
            m_job = job;
            for (const std::string& path : job.logPaths) Queue(path);
            logs += job.logPaths.size();
        }
        ASSERT_TRUE(WaitForPending(LogLane(), logs));
        m_log.Clear();
    }
    WaitForIdle();
    ASSERT_EQ(m_log.Count("Picked [10] log from the thread pool"), 1u);
    EXPECT_FALSE(m_log.Contains("Playback failed with error"));
    std::vector<uint64_t> committed;
    for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
        if (note.kind == "JobCommitted") committed.push_back(note.jobId);
    }
    EXPECT_EQ(committed, (std::vector<uint64_t>{kJob, kJob + 1}));
}

}  // namespace
}  // namespace I2
