// The refusals of the playback road and its behaviour under a crash: each way a log is refused
// (already played, committed image, no image, no end object, quit, a failed job) leaves only what
// whole, committed logs put into the index; and a run killed or failed at each fixed point while it
// plays a job (within a log, on either side of its played record, between logs) leaves whole logs
// only, which a replay after the restart completes without applying anything twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "support/PlaybackFixture.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
constexpr uint64_t kJobId = 7;
constexpr uint32_t kBackupType = 0x2;

using IdxTest::RecordingApp;

// The number of commands a log file holds.
size_t CommandCount(const std::string& path) { return IdxTest::CommandsOfLog(path).size(); }

// Rewrites a log file without its end-of-log object, as a writer that stopped early leaves it.
void DropEndObject(const std::string& path) {
    std::vector<std::unique_ptr<KeskMessageBase>> objects;
    {
        KeskMessageBaseFileHandler reader;
        ASSERT_TRUE(reader.Open(path, "rb").IsSuccess());
        for (;;) {
            KeskMessageBase* raw = nullptr;
            if (reader.GetObjectFromFile(raw) != KeskMessageBaseFileHandler::kObjectRead) break;
            std::unique_ptr<KeskMessageBase> object(raw);
            if (object->getTagID() != ActionLogFormat::kEndClassHash) objects.push_back(std::move(object));
        }
    }
    KeskMessageBaseFileHandler writer;
    ASSERT_TRUE(writer.Open(path, "wb").IsSuccess());
    for (const auto& object : objects) {
        uint32_t bytes = 0;
        ASSERT_EQ(writer.AddObjectToFile(*object, bytes), KeskMessageBaseFileHandler::kObjectRead);
    }
}

class PlaybackRoadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager = IdxCTreeDbManager::Instance();
        UseFreshIndexHome();
    }
    void TearDown() override { m_home.reset(); }

    // Points the process at a new, empty index home holding the test database; forgets every job.
    void UseFreshIndexHome() {
        m_home.reset();
        m_home.emplace("playback-road");
        RecordingApp creator;
        ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());
    }

    // Writes a job of logCount logs of four commands each (job 7, left open: no job commit file).
    std::vector<std::string> WriteJob(uint32_t logCount) {
        IdxTest::ActionLogJobSpec spec = IdxTest::JobOfLogsSpec(m_scratch.file("logs"), kJobId, logCount);
        spec.writeJobCommit = false;
        EXPECT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        EXPECT_GE(m_job.logPaths.size(), logCount);
        m_request = Indexing::StreamInfo(m_job.streamInfo);
        return m_job.logPaths;
    }

    KeskError Play(RecordingApp& app, const std::string& path, uint32_t& handled) {
        ActionLogPlaybackDriver driver(app);
        return driver.PlayActionLog(path, 0, handled, &m_request);
    }

    std::string JobIdentifier() const { return IndexingJobInfo::JobIdentifier(1, kDbName, kJobId, kBackupType); }

    // The job information the driver will use, made now.
    BackupJobInfo* Job() {
        bool created = false;
        return dynamic_cast<BackupJobInfo*>(m_manager->GetJobInfo(1, JobIdentifier(), kGroup, kDbName, created, kJobId));
    }

    // The rows the played logs left in the index.
    int64_t RowsInIndex() {
        RecordingApp reader;
        EXPECT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
        CommonView* common = nullptr;
        EXPECT_TRUE(reader.OpenCommonView(common).IsSuccess());
        const int64_t rows = common->GetMaxAFile();
        (void)reader.CloseDb();
        return rows;
    }

    // Sets the committed flag on the image of the job's stream.
    void CommitJobImage() {
        RecordingApp writer;
        ASSERT_TRUE(writer.OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        Indexing::StreamInfo stream(m_job.streamInfo);
        const unsigned int imageId = writer.GetImageId(stream);
        ASSERT_NE(imageId, 0u);
        CommonView* common = nullptr;
        ASSERT_TRUE(writer.OpenCommonView(common).IsSuccess());
        ImageTableCursor* cursor = common->GetImageTable()->SearchByImageId(imageId, 0);
        ASSERT_TRUE(cursor != nullptr && cursor->IsOK());
        cursor->SetFlags(cursor->GetFlags() | kImageFlagCommitted);
        ASSERT_EQ(cursor->UpdateRecord(), 0);
        ASSERT_TRUE(writer.CloseDb().IsSuccess());
    }

    IdxTest::ScratchDirectory m_scratch{"playback-road-logs"};  // the logs outlive the homes of a test
    std::optional<IdxTest::IndexHome> m_home;
    IdxCTreeDbManager* m_manager = nullptr;
    IdxTest::ActionLogJob m_job;
    Indexing::StreamInfo m_request;
};

// ---- Refusals.

class PlaybackRefusalTest;

struct Refusal {
    const char* name;
    // Prepares the job's state before the log under test (logs[1] unless playFirst) is played.
    std::function<void(PlaybackRefusalTest&, const std::vector<std::string>&)> prepare;
    bool noImage;
    bool playFirst;        // the log under test is logs[0] instead of logs[1]
    int errNo;             // 0: the run succeeds
    const char* text;      // part of the error text
    size_t logsInIndex;    // how many leading logs' commands the index holds afterwards
    bool commandsRun;      // the refused log's commands were handed to the command player
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class PlaybackRefusalTest : public PlaybackRoadFixture, public ::testing::WithParamInterface<Refusal> {
public:
    // The refusals see the fixture through these.
    void PlayWhole(const std::string& log) {
        RecordingApp app;
        uint32_t handled = 0;
        const KeskError err = Play(app, log, handled);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    }
    void FailJob(const std::string& log) {
        DropEndObject(log);
        RecordingApp app;
        uint32_t handled = 0;
        ASSERT_TRUE(Play(app, log, handled).IsError());
    }
    void MarkImageCommitted() { CommitJobImage(); }
    void SetQuit() {
        BackupJobInfo* job = Job();
        ASSERT_NE(job, nullptr);
        job->SetQuitFlag();
    }
};

const Refusal kRefusals[] = {
    {"AlreadyPlayed",
     [](PlaybackRefusalTest& f, const std::vector<std::string>& logs) {
         f.PlayWhole(logs[0]);
         f.PlayWhole(logs[1]);
     },
     false, false, 0, "", 2, false},
    {"CommittedImage",
     [](PlaybackRefusalTest& f, const std::vector<std::string>& logs) {
         f.PlayWhole(logs[0]);
         f.MarkImageCommitted();
     },
     // A log that comes after its job was committed is lost to it: the run fails instead of passing it over.
     false, false, 1001, "is already committed", 1, false},
    {"ImageIdZero", nullptr, true, true, 1001, "can't get imageId for it", 0, false},
    {"NoEndObject", [](PlaybackRefusalTest&, const std::vector<std::string>& logs) { DropEndObject(logs[0]); },
     false, true, 1001, "xml returned err code 2", 0, true},
    {"QuitMidBatch",
     [](PlaybackRefusalTest& f, const std::vector<std::string>& logs) {
         f.PlayWhole(logs[0]);
         f.SetQuit();
     },
     false, false, 1003, "Service shutdown or job quit detected stopping playback", 1, true},
    {"LaterLogOfAFailedJob",
     [](PlaybackRefusalTest& f, const std::vector<std::string>& logs) {
         f.FailJob(logs[0]);
     },
     false, false, 22, "Error found in job [7]", 0, false},
};

TEST_P(PlaybackRefusalTest, TheRefusedLogLeavesOnlyWholeCommittedLogsInTheIndex) {
    const Refusal& refusal = GetParam();
    const std::vector<std::string> logs = WriteJob(3);
    if (refusal.prepare) refusal.prepare(*this, logs);
    const int64_t rowsBefore = RowsInIndex();

    RecordingApp app;
    app.noImage = refusal.noImage;
    uint32_t handled = 0;
    const KeskError err = Play(app, refusal.playFirst ? logs[0] : logs[1], handled);
    if (refusal.errNo == 0) {
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_EQ(handled, 1u);
    } else {
        EXPECT_EQ(err.GetErrNo(), refusal.errNo) << err.GetText();
        EXPECT_NE(err.GetText().find(refusal.text), std::string::npos) << err.GetText();
    }
    EXPECT_EQ(!app.played.empty(), refusal.commandsRun);

    int64_t expected = 0;
    for (size_t i = 0; i < refusal.logsInIndex; ++i) expected += static_cast<int64_t>(CommandCount(logs[i]));
    EXPECT_EQ(RowsInIndex(), expected);
    EXPECT_LE(rowsBefore, expected);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PlaybackRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// ---- A view that cannot be made while a log plays.

// Opens (creating) the file-system view V9/C9 before each command it records.
class ViewOpeningApp : public RecordingApp {
public:
    KeskError PlayCommand(databrowse::DatabaseInfo& info, unsigned int imageId, Indexing::IdxCommand* command,
                          PlayBackDebugInfo& counters, const char* name) override {
        FSView* view = nullptr;
        KeskError err = OpenFsView("V9", "C9", view);
        if (err.IsError()) return err;
        return RecordingApp::PlayCommand(info, imageId, command, counters, name);
    }
};

TEST_F(PlaybackRoadFixture, AViewThatCannotBeMadeFailsItsLogWholeAndTheLogPlaysOnceItCanBe) {
    const std::vector<std::string> logs = WriteJob(2);
    DbCache* cache = nullptr;
    ASSERT_TRUE(m_manager->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
    // A plain file where the view's directory goes: the view cannot be made, which closes the
    // application's database while the driver still has the log's transaction open on its store.
    const std::string blocker = cache->GetPath() + "/V9";
    { std::ofstream(blocker) << "x"; }

    ViewOpeningApp failing;
    uint32_t handled = 0;
    const KeskError err = Play(failing, logs[0], handled);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(RowsInIndex(), 0);

    std::filesystem::remove(blocker);
    m_manager->Reset();  // a restart: the failed job is forgotten, the store alone remains
    ViewOpeningApp replay;
    const KeskError again = Play(replay, logs[0], handled);
    EXPECT_TRUE(again.IsSuccess()) << again.GetText();
    EXPECT_EQ(RowsInIndex(), static_cast<int64_t>(CommandCount(logs[0])));
}

// ---- Item metadata through a failed log.

// The file-system application, failing a log at its end while failEnd is set.
class FailingEndApp : public IdxUnixFSApp {
public:
    KeskError PlayPostLogFileCmds(unsigned int image, databrowse::DatabaseInfo& db, PlayBackDebugInfo& counters) override {
        if (failEnd) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "post-log commands failed");
        return IdxUnixFSApp::PlayPostLogFileCmds(image, db, counters);
    }
    bool failEnd = false;
};

// The metadata the reader prepares for a log's items (with its security record left for the
// player) goes with the log's transaction: a log that failed at its end and is played again whole
// stores each item's metadata exactly as a log that never failed, ACL ids and all.
TEST_F(PlaybackRoadFixture, ALogPlayedAgainAfterAFailureStoresTheMetadataOfACleanPlay) {
    namespace Cmd = ActionLogCommands;
    IdxTest::ActionLogJobSpec spec = IdxTest::JobOfLogsSpec(m_scratch.file("metadata-logs"), kJobId, 1);
    spec.writeJobCommit = false;
    spec.commandsPerLog = 100;
    spec.rootSecurityText = "S-1-22-1-0:A:111";
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        Cmd::FSItemSpec item;
        item.path = "/data/meta" + std::to_string(i);
        item.appSize = 10 + i;
        item.backupTime = spec.backupTime;
        item.archiveFileNumber = spec.archiveFileNumber;
        Cmd::MetadataSpec metadata;
        metadata.fileAttributes = 0100600 + i;
        if (i % 3 != 2) metadata.securityText = "S-1-22-1-" + std::to_string(1000 + i % 4) + ":A:110;S-1-22-2-100:A:100";
        spec.extraCommands.push_back(i % 4 == 3 ? Cmd::MakeAddItem(item) : Cmd::MakeAddItem(item, &metadata));
        paths.push_back(item.path);
    }
    ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
    ASSERT_EQ(m_job.logPaths.size(), 1u);
    m_request = Indexing::StreamInfo(m_job.streamInfo);
    paths.push_back(spec.rootPath);

    // Each path's newest metadata row ("-" for none).
    auto storedMetadata = [&] {
        IdxUnixFSApp reader;
        EXPECT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
        FSView* view = nullptr;
        EXPECT_TRUE(reader.OpenFsView("default", "1", view).IsSuccess());
        std::vector<std::string> rows;
        for (const std::string& path : paths) {
            VersionTableCursor* version =
                view->GetVersionTable()->SearchByNodeOrderBy(view->PathExists(path), UINT64_MAX, kCompareNextDown);
            std::string metadata = "-";
            if (version->IsOK()) (void)view->GetMetaDataVal(version->GetVersionId(), metadata);  // none: "-"
            rows.push_back(path + " " + metadata);
        }
        (void)reader.CloseDb();
        return rows;
    };
    auto play = [&](bool failEnd) {
        FailingEndApp app;
        app.failEnd = failEnd;
        ActionLogPlaybackDriver driver(app);
        uint32_t handled = 0;
        return driver.PlayActionLog(m_job.logPaths[0], 0, handled, &m_request);
    };

    const KeskError clean = play(false);
    ASSERT_TRUE(clean.IsSuccess()) << clean.GetText();
    const std::vector<std::string> cleanRows = storedMetadata();
    EXPECT_NE(cleanRows[0], paths[0] + " -");

    UseFreshIndexHome();
    m_manager->Reset();
    EXPECT_TRUE(play(true).IsError());
    EXPECT_EQ(RowsInIndex(), 0);
    m_manager->Reset();  // a restart: the failed job is forgotten, the store alone remains
    const KeskError again = play(false);
    ASSERT_TRUE(again.IsSuccess()) << again.GetText();
    EXPECT_EQ(storedMetadata(), cleanRows);
}

// ---- A run stopped at a fixed point while it plays a job: the process killed, or the log failed.

enum class StopStep {
    kAtACommand,       // the log's command number `commands` (from 0) is about to play
    kBeforeTheRecord,  // every change of the log made, its played record not yet written
    kAfterTheRecord,   // the played record written, the log's unit not yet committed
    kBeforeTheLog,     // the logs before it committed, this one not begun
};

// The last log of the job, whichever number it has.
constexpr size_t kLastLog = SIZE_MAX;

struct StopCase {
    const char* name;
    size_t log;  // the log (from 0, or kLastLog) the run stops in or before
    StopStep step;
    bool killed;        // the process dies (SIGKILL); otherwise the step fails the log
    size_t wholeLogs;   // the leading logs the index holds after the stop (kLastLog: all but the last)
    int commands = 0;   // kAtACommand: the log's commands played before the stop
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

// Plays as RecordingApp does, and stops at the case's step of the case's log: SIGKILL, as a crash
// of the process, or a failure of the step.
class StoppingApp : public RecordingApp {
public:
    explicit StoppingApp(const StopCase& stop) : m_stop(stop) {}

    // The log the next run plays, from 0.
    void StartLog(size_t log) {
        m_log = log;
        m_commandsInLog = 0;
    }
    KeskError PlayCommand(databrowse::DatabaseInfo& info, unsigned int imageId, Indexing::IdxCommand* command,
                          PlayBackDebugInfo& counters, const char* name) override {
        if (At(StopStep::kAtACommand) && m_commandsInLog == m_stop.commands) return Stop();
        ++m_commandsInLog;
        return RecordingApp::PlayCommand(info, imageId, command, counters, name);
    }
    KeskError MarkLogPlayed(IndexStore& store, const std::string& logKey) override {
        if (At(StopStep::kBeforeTheRecord)) return Stop();
        KeskError err = RecordingApp::MarkLogPlayed(store, logKey);
        if (err.IsSuccess() && At(StopStep::kAfterTheRecord)) return Stop();
        return err;
    }

    bool At(StopStep step) const { return m_stop.step == step && m_stop.log == m_log; }
    KeskError Stop() const {
        if (m_stop.killed) IdxTest::DieHere();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The run stops here");
    }

private:
    const StopCase& m_stop;
    size_t m_log = 0;
    int m_commandsInLog = 0;
};

class PlaybackCrashTest : public PlaybackRoadFixture, public ::testing::WithParamInterface<StopCase> {
protected:
    // Plays the logs in order, each in its own run as the worker would; returns the first error.
    KeskError PlayJob(RecordingApp& app, const std::vector<std::string>& logs) {
        for (const std::string& log : logs) {
            uint32_t handled = 0;
            KeskError err = Play(app, log, handled);
            if (err.IsError()) return err;
        }
        return KeskError();
    }
    // PlayJob with a run stopped at stop.
    KeskError PlayJobUntilTheStop(const StopCase& stop, const std::vector<std::string>& logs) {
        StoppingApp app(stop);
        for (size_t i = 0; i < logs.size(); ++i) {
            app.StartLog(i);
            if (app.At(StopStep::kBeforeTheLog)) return app.Stop();
            uint32_t handled = 0;
            KeskError err = Play(app, logs[i], handled);
            if (err.IsError()) return err;
        }
        return KeskError();
    }
};

const StopCase kStopCases[] = {
    {"KilledAtTheFirstCommand", 0, StopStep::kAtACommand, true, 0, 0},
    {"KilledInTheFirstLog", 0, StopStep::kAtACommand, true, 0, 2},
    {"KilledBeforeTheFirstLogsRecord", 0, StopStep::kBeforeTheRecord, true, 0},
    {"KilledAfterTheFirstLogsRecord", 0, StopStep::kAfterTheRecord, true, 0},
    {"KilledBetweenTwoLogs", 2, StopStep::kBeforeTheLog, true, 2},
    {"KilledInALaterLog", 2, StopStep::kAtACommand, true, 2, 3},
    {"KilledBeforeTheLastLogsRecord", kLastLog, StopStep::kBeforeTheRecord, true, kLastLog},
    {"KilledAfterTheLastLogsRecord", kLastLog, StopStep::kAfterTheRecord, true, kLastLog},
    {"FailedBeforeALogsRecord", 1, StopStep::kBeforeTheRecord, false, 1},
    {"FailedAfterALogsRecord", 1, StopStep::kAfterTheRecord, false, 1},
};

// A log's changes and its played record commit as one unit: a run stopped anywhere, killed or
// failed, even between the log's last change and its record, leaves the leading whole logs only,
// each recorded as played; the replay after the restart plays every other command once.
TEST_P(PlaybackCrashTest, AJobStoppedAnywhereLeavesWholeLogsThatAReplayCompletesWithEveryCommandOnce) {
    const std::vector<std::string> logs = WriteJob(4);
    StopCase stop = GetParam();
    if (stop.log == kLastLog) stop.log = logs.size() - 1;
    if (stop.wholeLogs == kLastLog) stop.wholeLogs = logs.size() - 1;
    // The rows of the first k logs, whole.
    std::vector<int64_t> wholeLogRows{0};
    for (const std::string& log : logs) wholeLogRows.push_back(wholeLogRows.back() + CommandCount(log));
    const int64_t allRows = wholeLogRows.back();
    ASSERT_GT(static_cast<int64_t>(CommandCount(logs[stop.log])), stop.commands);

    if (stop.killed) {
        m_manager->Reset();  // no database connection is carried into the child
        ASSERT_NO_FATAL_FAILURE(IdxTest::RunInAChildKilledOnTheWay([&] { (void)PlayJobUntilTheStop(stop, logs); }));
    } else {
        const KeskError failed = PlayJobUntilTheStop(stop, logs);
        ASSERT_EQ(failed.GetErrNo(), 1001) << failed.AsString();
    }

    // The restart: the process knows no job and no open database; the store alone knows.
    m_manager->Reset();
    EXPECT_EQ(RowsInIndex(), wholeLogRows[stop.wholeLogs]);
    RecordingApp replay;
    const KeskError err = PlayJob(replay, logs);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    EXPECT_EQ(RowsInIndex(), allRows);
    EXPECT_EQ(static_cast<int64_t>(replay.played.size()), allRows - wholeLogRows[stop.wholeLogs]);
}

INSTANTIATE_TEST_SUITE_P(StopPoints, PlaybackCrashTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
