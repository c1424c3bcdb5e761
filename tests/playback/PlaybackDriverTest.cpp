// The playback road from a queued log to the index: logs of a job played in order whatever order
// they came in, logs already played skipped, missing earlier logs pulled in first, further queued
// logs of the lane taken in the same run, and a log whose transaction did not commit played again
// exactly once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/PlaybackFixture.h"
#include "support/RequestHandlerFixture.h"
#include "requests/Requests.h"
#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "dbmanager/DbCache.h"
#include "core/IdxUnixFSApp.h"
#include "core/PlayBackMsgParam.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/BackupJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";

using IdxTest::CommandsOfLog;
using IdxTest::RecordingApp;

class PlaybackDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager = IdxCTreeDbManager::Instance();
        RecordingApp creator;
        ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());
    }

    // Writes a job of logCount logs (jobId 7) and returns its log paths.
    std::vector<std::string> WriteJob(uint32_t logCount) {
        IdxTest::ActionLogJobSpec spec = IdxTest::JobOfLogsSpec(m_home.file("logs"), 7, logCount);
        spec.writeJobCommit = false;  // the job stays open: commit is not what these runs show
        EXPECT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        EXPECT_GE(m_job.logPaths.size(), logCount);
        m_request = Indexing::StreamInfo(m_job.streamInfo);
        return m_job.logPaths;
    }

    std::vector<std::string> ExpectedCommands(const std::vector<std::string>& logs) {
        std::vector<std::string> all;
        for (const std::string& log : logs) {
            std::vector<std::string> commands = CommandsOfLog(log);
            all.insert(all.end(), commands.begin(), commands.end());
        }
        return all;
    }

    KeskError Play(RecordingApp& app, const std::string& path, TP_SerialID serial, uint32_t& handled) {
        ActionLogPlaybackDriver driver(app);
        return driver.PlayActionLog(path, serial, handled, &m_request);
    }

    std::string JobIdentifier() const { return IndexingJobInfo::JobIdentifier(1, kDbName, 7, 0x2); }

    // The rows the played logs left in the index.
    int64_t RowsInIndex() {
        RecordingApp reader;
        EXPECT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
        CommonView* common = nullptr;
        EXPECT_TRUE(reader.OpenCommonView(common).IsSuccess());
        const int64_t rows = common->GetMaxAFile();
        return rows;
    }

    IdxTest::IndexHome m_home{"playback-driver"};
    IdxCTreeDbManager* m_manager = nullptr;
    IdxTest::ActionLogJob m_job;
    Indexing::StreamInfo m_request;
};

TEST_F(PlaybackDriverTest, LogsArrivingOutOfOrderArePlayedInOrderAndTheLateOnesSkipped) {
    const std::vector<std::string> logs = WriteJob(3);
    RecordingApp app;
    uint32_t handled = 0;

    // Log 3 arrives first: logs 1 and 2 are pulled in before it.
    ASSERT_TRUE(Play(app, logs[2], 0, handled).IsSuccess());
    EXPECT_EQ(handled, 3u);
    EXPECT_EQ(app.played, ExpectedCommands({logs[0], logs[1], logs[2]}));

    // Their own requests come later and change nothing.
    for (const std::string& late : {logs[0], logs[1], logs[2]}) {
        handled = 0;
        ASSERT_TRUE(Play(app, late, 0, handled).IsSuccess());
        EXPECT_EQ(handled, 1u);
    }
    EXPECT_EQ(app.played.size(), ExpectedCommands({logs[0], logs[1], logs[2]}).size());
    EXPECT_EQ(RowsInIndex(), static_cast<int64_t>(app.played.size()));
}

TEST_F(PlaybackDriverTest, AMissingEarlierLogFailsTheRunAndTheJob) {
    const std::vector<std::string> logs = WriteJob(3);
    ASSERT_TRUE(std::filesystem::remove(logs[1]));
    RecordingApp app;
    uint32_t handled = 0;

    KeskError err = Play(app, logs[2], 0, handled);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.GetText().find("Few earlier logs not played back before [" + logs[2] + "]. File [" + logs[1] +
                                 "] is not present."),
              std::string::npos)
        << err.GetText();
    EXPECT_TRUE(app.played.empty());

    // The job holds the failure: its later logs fail at once.
    handled = 0;
    err = Play(app, logs[0], 0, handled);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.GetText().find("Error found in job [7]"), std::string::npos) << err.GetText();
    EXPECT_TRUE(app.played.empty());

    bool failedNoticeSeen = false;
    for (const auto& note : m_manager->GetNotifications()) {
        if (note.kind == "JobEnd" && note.flag && note.jobId == 7 && note.dbName == kDbName) failedNoticeSeen = true;
    }
    EXPECT_TRUE(failedNoticeSeen);
}

TEST_F(PlaybackDriverTest, ALogWhoseTransactionDidNotCommitIsPlayedAgainExactlyOnce) {
    const std::vector<std::string> logs = WriteJob(1);
    RecordingApp failing;
    failing.failPostLogCommands = true;
    uint32_t handled = 0;
    EXPECT_TRUE(Play(failing, logs[0], 0, handled).IsError());
    EXPECT_FALSE(failing.played.empty());  // its commands ran ...
    EXPECT_EQ(RowsInIndex(), 0);           // ... and none of them stayed

    // A restart forgets the job's bookkeeping; the store alone knows what was played.
    (void)m_manager->ReleaseJobInfo(JobIdentifier(), false, false);
    RecordingApp app;
    ASSERT_TRUE(Play(app, logs[0], 0, handled).IsSuccess());
    const int64_t rowsOfLog = static_cast<int64_t>(CommandsOfLog(logs[0]).size());
    EXPECT_EQ(RowsInIndex(), rowsOfLog);

    (void)m_manager->ReleaseJobInfo(JobIdentifier(), false, false);
    RecordingApp again;
    ASSERT_TRUE(Play(again, logs[0], 0, handled).IsSuccess());
    EXPECT_TRUE(again.played.empty());
    EXPECT_EQ(RowsInIndex(), rowsOfLog);
}

// A queued playback item as the handler makes it: the record carries the log path and the stream.
PlayBackMsgParam* MakeItem(const std::string& logPath, const KeskMessageBase& stream, TP_SerialID serial) {
    auto item = std::make_unique<DbConsistencyCheckParam>(
        "", kDbName, &IdxCTreeApp::PlayLogFile,
        new MsgHandlerParam(IdxTest::NewPlaybackRequest(logPath, stream), 0, nullptr), serial);
    item->GetReq().logPath = logPath;
    item->GetReq().streamInfo = Indexing::StreamInfo(stream);
    return new PlayBackMsgParam(std::move(item), "");
}

TEST_F(PlaybackDriverTest, ARunTakesTenWaitingLogsOfItsLaneAndTheCountsBalance) {
    const std::vector<std::string> logs = WriteJob(13);
    ASSERT_GE(logs.size(), 13u);
    const TP_SerialID serial = 4242;
    KeskThreadPool* pool = m_manager->GetDbPool();
    IdxTest::LaneGate blocker(serial);  // the run's lane stays busy while its logs are queued

    m_manager->AtomicIncrLogsToPlay(kDbName);  // the log of the run itself
    for (size_t i = 1; i < 13; ++i) {
        ASSERT_TRUE(pool->doWork(serial, &IdxCTreeApp::PlayLogFile, MakeItem(logs[i], m_job.streamInfo, serial))
                        .IsSuccess());
        m_manager->AtomicIncrLogsToPlay(kDbName);
    }

    RecordingApp app;
    uint32_t handled = 0;
    ASSERT_TRUE(Play(app, logs[0], serial, handled).IsSuccess());
    EXPECT_EQ(handled, 11u);
    EXPECT_EQ(app.played, ExpectedCommands(std::vector<std::string>(logs.begin(), logs.begin() + 11)));
    EXPECT_EQ(m_manager->GetLogsToPlay(kDbName), 2);

    std::vector<void*> left;
    EXPECT_EQ(pool->forceDiscardQueuedWorkers(serial, left), 2u);
    for (void* raw : left) {
        std::unique_ptr<PlayBackMsgParam> item(static_cast<PlayBackMsgParam*>(raw));
        m_manager->AtomicDecrLogsToPlay(kDbName);
    }
    EXPECT_EQ(m_manager->GetLogsToPlay(kDbName), 0);
    blocker.Open();
}

// Plays each command after reading what the database cache holds of the run's progress, then moves
// the clock on by a fixed step.
class ClockedApp : public RecordingApp {
public:
    ClockedApp(Utils::FakeClock& clock, int64_t step) : m_clock(clock), m_step(step) {}
    KeskError PlayCommand(databrowse::DatabaseInfo& db, unsigned int imageId, Indexing::IdxCommand* command,
                          PlayBackDebugInfo& counters, const char* location) override {
        reportedBefore.push_back(ReportedCommands());
        m_clock.Advance(m_step);
        return RecordingApp::PlayCommand(db, imageId, command, counters, location);
    }
    static uint64_t ReportedCommands() {
        DbCache* cache = nullptr;
        EXPECT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
        uint64_t items = 0, jobs = 0;
        double seconds = 0;
        if (cache != nullptr) cache->GetPlaybackTime(items, seconds, jobs);
        return items;
    }
    std::vector<uint64_t> reportedBefore;  // the cache's count before each command

private:
    Utils::FakeClock& m_clock;
    int64_t m_step;
};

// The database cache learns the commands played at most every 180 seconds while a run lasts, and
// all of them when it ends.
TEST_F(PlaybackDriverTest, ProgressReachesTheDatabaseCacheEveryThreeMinutesAndAtTheEnd) {
    const std::vector<std::string> logs = WriteJob(3);
    const size_t firstLogCommands = CommandsOfLog(logs[0]).size();
    struct Case {
        const char* name;
        int64_t secondsPerCommand;
        uint64_t reportedBeforeSecondLog;
    };
    // In this order: the first case reports after its last log, so that the interval starts anew
    // for the second whatever ran before in this process.
    const Case cases[] = {
        {"a minute per command: the first log is reported before the second", 60, firstLogCommands},
        {"clock standing still: one report at the end", 0, 0},
    };
    Utils::FakeClock clock(Utils::Clock::Now() + 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager->Reset();
        std::filesystem::remove_all(m_home.Path());
        RecordingApp creator;
        ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());
        ClockedApp app(clock, c.secondsPerCommand);
        uint32_t handled = 0;
        ASSERT_TRUE(Play(app, logs[2], 0, handled).IsSuccess());
        ASSERT_GT(app.reportedBefore.size(), firstLogCommands);
        EXPECT_EQ(app.reportedBefore[firstLogCommands], c.reportedBeforeSecondLog);
        EXPECT_EQ(ClockedApp::ReportedCommands(), app.played.size());
    }
}

}  // namespace
