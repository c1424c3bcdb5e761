// Commands deferred during playback: a command answered 1010 goes to its stream's deferred log and
// counts as played; the job commit replays it once, so the index ends with every item exactly once;
// a damaged deferred log fails the commit with a clear error and leaves the job uncommitted.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <filesystem>
#include <string>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogWriter.h"
#include "framework/BackupJobInfo.h"
#include "framework/DeferredLogReplay.h"
#include "framework/DeferredLogWriter.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/PlayedJobCommit.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
constexpr uint64_t kJobId = 11;
constexpr uint32_t kBackupType = 0x2;

// The path of a command's file-system item; "" for other commands.
std::string PathOf(const Indexing::IdxCommand& command) {
    return command.get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem).get(Indexing::FSItem::kPath);
}

// Shared by every application of a test: the marked item and how often it reached the index.
std::string g_markedPath;
std::atomic<int> g_markedDeferrals{0};
std::atomic<int> g_markedPlays{0};

// Answers 1010 the first time it meets the marked item, as an application does for an item whose
// parent is not known yet; its commit replays the job's deferred logs before the file-system commit.
class DeferringApp : public IdxUnixFSApp {
public:
    KeskError PlayCommand(databrowse::DatabaseInfo& db, unsigned int imageId, Indexing::IdxCommand* command,
                          PlayBackDebugInfo& counters, const char* streamId) override {
        if (!g_markedPath.empty() && PathOf(*command) == g_markedPath) {
            if (g_markedDeferrals.fetch_add(1) == 0) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1010, "Parent of [%s] not played yet", g_markedPath.c_str());
            }
            ++g_markedPlays;
        }
        return IdxUnixFSApp::PlayCommand(db, imageId, command, counters, streamId);
    }

    KeskError CommitJob() override {
        auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
        if (job != nullptr && job->AreDeferredLogsPresent()) {
            CommonView* common = nullptr;
            KeskError err = OpenCommonView(common);
            if (err.IsError()) return err;
            const uint32_t imageId = common->GetImageId(job->GetJobId(), job->GetOrbinNumber(), job->GetBkpType());
            databrowse::DatabaseInfo db;
            db.set(databrowse::DatabaseInfo::kDb, kDbName);
            bool commandFailed = false;
            err = ReplayDeferredLogs(
                *job,
                [&](const std::string& streamId, const std::string& view, const std::string& component,
                    Indexing::IdxCommand& command) {
                    db.set(databrowse::DatabaseInfo::kView, view);
                    db.set(databrowse::DatabaseInfo::kComponent, component);
                    PlayBackDebugInfo counters;
                    return PlayCommand(db, imageId, &command, counters, streamId.c_str());
                },
                commandFailed);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        return IdxUnixFSApp::CommitJob();
    }
};

class DeferredCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home.emplace("deferred-commands");  // each round of a table gets a home and logs of its own
        g_markedDeferrals = 0;
        g_markedPlays = 0;
        DeferringApp creator;
        ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());

        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home->file("logs");
        spec.stream.jobId = kJobId;
        spec.stream.backupType = kBackupType;
        spec.stream.dbGroup = kGroup;
        spec.stream.dbName = kDbName;
        spec.stream.streamId = "1";
        spec.fileCount = 8;
        spec.commandsPerLog = 5;
        spec.commandsPerBatch = 2;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        ASSERT_GE(m_job.logPaths.size(), 3u);
        m_stream = Indexing::StreamInfo(m_job.streamInfo);
        g_markedPath = m_job.filePaths[2];  // a file of a middle log
    }
    void TearDown() override {
        g_markedPath.clear();
        m_home.reset();
    }

    KeskError PlayAllLogs() {
        for (const std::string& log : m_job.logPaths) {
            DeferringApp app;
            uint32_t handled = 0;
            ActionLogPlaybackDriver driver(app);
            KeskError err = driver.PlayActionLog(log, 0, handled, &m_stream);
            if (err.IsError()) return err;
        }
        return KeskError();
    }

    KeskError ProcessCommitFile() {
        DeferringApp app;
        return ProcessJobCommitFile(app, &m_stream, m_job.jobCommitPath);
    }

    BackupJobInfo* Job() {
        bool created = false;
        return dynamic_cast<BackupJobInfo*>(IdxCTreeDbManager::Instance()->GetJobInfo(
            1, IndexingJobInfo::JobIdentifier(1, kDbName, kJobId, kBackupType), kGroup, kDbName, created, kJobId));
    }

    std::string DeferredDirectory() {
        DbCache* cache = nullptr;
        EXPECT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
        return DeferredLogWriter::DirectoryFor(cache->GetPath(), kJobId, Utils::MangleStreamId("1", "default", "1"));
    }

    size_t CountNotices(const std::string& kind) {
        size_t count = 0;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == kind && note.jobId == kJobId) ++count;
        }
        return count;
    }

    // Every file of the job has exactly one version in the index.
    void ExpectEveryFileOnce() {
        IdxUnixFSApp reader;
        ASSERT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
        FSView* fsView = nullptr;
        ASSERT_TRUE(reader.OpenFsView("default", "1", fsView).IsSuccess());
        for (const std::string& file : m_job.filePaths) {
            const uint32_t node = fsView->PathExists(file);
            int versions = 0;
            auto cursor = fsView->GetVersionTable()->NewCursor();
            fsView->GetVersionTable()->Search(*cursor, VersionTable::kByNodeOrderBy, {node}, kCompareFirstPart);
            for (; node != 0 && cursor->IsOK() && cursor->GetNodeId() == node; (*cursor)++) ++versions;
            EXPECT_EQ(versions, 1) << file;
        }
    }

    std::optional<IdxTest::IndexHome> m_home;
    IdxTest::ActionLogJob m_job;
    Indexing::StreamInfo m_stream;
};

TEST_F(DeferredCommandTest, ADeferredCommandIsWrittenToItsStreamsLogAndPlayedOnceAtCommit) {
    for (const bool commitFileFirst : {false, true}) {
        SCOPED_TRACE(commitFileFirst ? "job-commit file first" : "job-commit file last");
        TearDown();
        SetUp();
        EvLogCapture logs;
        if (commitFileFirst) {
            ASSERT_TRUE(ProcessCommitFile().IsSuccess());
        }

        // Before the commit: the command is in the stream's deferred log, not in the index.
        for (size_t i = 0; i + 1 < m_job.logPaths.size(); ++i) {
            DeferringApp app;
            uint32_t handled = 0;
            ActionLogPlaybackDriver driver(app);
            ASSERT_TRUE(driver.PlayActionLog(m_job.logPaths[i], 0, handled, &m_stream).IsSuccess());
        }
        EXPECT_EQ(g_markedDeferrals, 1);
        EXPECT_EQ(g_markedPlays, 0);
        BackupJobInfo* job = Job();
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(job->AreDeferredLogsPresent());
        const auto streams = job->GetStreamInfoMap();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams.begin()->first, Utils::MangleStreamId("1", "default", "1"));
        EXPECT_EQ(streams.begin()->second.deferredLogDir, DeferredDirectory());
        EXPECT_TRUE(std::filesystem::exists(DeferredDirectory() + "/" + Utils::makeLogfileName(1)));

        // The last log (and the file, when it comes last) ends the job: the command is replayed.
        DeferringApp last;
        uint32_t handled = 0;
        ActionLogPlaybackDriver driver(last);
        ASSERT_TRUE(driver.PlayActionLog(m_job.logPaths.back(), 0, handled, &m_stream).IsSuccess());
        if (!commitFileFirst) {
            ASSERT_TRUE(ProcessCommitFile().IsSuccess());
        }

        EXPECT_EQ(g_markedPlays, 1);
        EXPECT_EQ(CountNotices("JobCommitted"), 1u);
        EXPECT_TRUE(logs.Contains("Deferred logs are present for stream [" + DeferredDirectory() + "]"));
        ExpectEveryFileOnce();

        // The replayed file is whole and counted.
        StreamCommitFileLocker locker;
        Indexing::StreamFilesCount record;
        ASSERT_TRUE(locker.read(DeferredDirectory(), record).IsSuccess());
        EXPECT_EQ(StreamCommitFileLocker::CountOf(record), 1);
        ActionLogContents contents;
        ASSERT_TRUE(ReadActionLog(DeferredDirectory() + "/" + Utils::makeLogfileName(1), contents).IsSuccess());
        EXPECT_TRUE(contents.reachedEnd);
        ASSERT_EQ(contents.batches.size(), 1u);
        ASSERT_EQ(contents.batches[0].size(), 1u);
        EXPECT_EQ(PathOf(Indexing::IdxCommand(contents.batches[0][0])), g_markedPath);
    }
}

TEST_F(DeferredCommandTest, ADamagedDeferredLogFailsTheCommitClearlyAndKeepsTheJobOpen) {
    ASSERT_TRUE(PlayAllLogs().IsSuccess());
    const std::string path = DeferredDirectory() + "/" + Utils::makeLogfileName(1);
    ASSERT_TRUE(std::filesystem::exists(path));
    // The deferred command's batch is the file's last object until the commit closes the file.
    ASSERT_TRUE(ActionLogWriter::FlipByte(path, std::filesystem::file_size(path) - 1).IsSuccess());

    EvLogCapture logs;
    KeskError err = ProcessCommitFile();
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("XML file read error [" + path + "]"), std::string::npos) << err.GetText();
    BackupJobInfo* job = Job();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetError().GetErrNo(), 1001);
    EXPECT_EQ(g_markedPlays, 0);
    EXPECT_EQ(CountNotices("JobCommitted"), 0u);
    EXPECT_EQ(CountNotices("JobEnd"), 1u);  // failed
}

}  // namespace
