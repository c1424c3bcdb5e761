// A backup job's commit: only one of the workers that reach it commits the job; the job-commit file
// commits a job whose logs are played and otherwise leaves it to the last log; the flags of the file
// and of the stream and what each changes at commit; a malformed file or a failed commit leaves the
// job uncommitted and tells the database manager the job failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "base/EvLogSink.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/PendingJobWork.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/PlayedJobCommit.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
constexpr uint64_t kJobId = 7;
constexpr uint32_t kBackupType = 0x2;

// What every commit of the process handed to the post-commit work, shared by all test applications.
struct PostCommitCalls {
    std::mutex mutex;
    std::vector<std::vector<unsigned int>> afileLists;  // one per call
    std::vector<std::string> deferred;                 // deferred commands replayed, as text
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        afileLists.clear();
        deferred.clear();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return afileLists.size();
    }
};
PostCommitCalls g_calls;
std::atomic<int> g_postCommitDelayMs{0};
std::optional<int> g_postCommitFailure;

// Plays each command as one archive-file row of the job's image; records the post-commit work and
// the deferred commands instead of doing them.
class CommitApp : public IdxUnixFSApp {
public:
    KeskError PlayCommand(databrowse::DatabaseInfo&, unsigned int imageId, Indexing::IdxCommand*, PlayBackDebugInfo&,
                          const char*) override {
        CommonView* common = nullptr;
        KeskError err = OpenCommonView(common);
        if (err.IsError()) return err;
        uint32_t afileId = 0;
        return common->GetOrCreateAfileId(common->GetMaxAFile() + 1, 0, imageId, afileId);
    }
    KeskError PlayPostLogFileCmds(unsigned int, databrowse::DatabaseInfo&, PlayBackDebugInfo&) override {
        return KeskError();
    }
    KeskError PlayCommandDefferred(unsigned int, Indexing::IdxCommand* command, DbCache*) override {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.deferred.push_back(command->AsString());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "a deferred command that fails does not stop the commit");
    }
    KeskError PostCommitJobProcessing(unsigned int, std::vector<unsigned int>& afileIds, DbCache*) override {
        if (g_postCommitDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_postCommitDelayMs));
        {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            g_calls.afileLists.push_back(afileIds);
        }
        if (g_postCommitFailure) return FXErrorUtil::ErrorErrNo(IDX_HERE, *g_postCommitFailure, "post-commit failed");
        return KeskError();
    }
};

size_t CountNotices(const std::string& kind, std::optional<bool> flag = std::nullopt) {
    size_t count = 0;
    for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
        if (note.kind == kind && note.jobId == kJobId && (!flag || note.flag == *flag)) ++count;
    }
    return count;
}

class JobCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home.emplace("job-commit");  // each round of a table gets a home and logs of its own
        g_calls.Clear();
        g_postCommitDelayMs = 0;
        g_postCommitFailure.reset();
        CommitApp creator;
        ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());
    }
    void TearDown() override {
        g_postCommitFailure.reset();
        m_home.reset();
    }

    // Writes a job of two logs and its job-commit file; softCommit and jobOptions go into the stream.
    void WriteJob(const IdxTest::ActionLogJobSpec* base = nullptr) {
        IdxTest::ActionLogJobSpec spec = base != nullptr ? *base : IdxTest::ActionLogJobSpec();
        spec.directory = m_home->file("logs");
        spec.stream.jobId = kJobId;
        spec.stream.backupType = kBackupType;
        spec.stream.dbGroup = kGroup;
        spec.stream.dbName = kDbName;
        spec.stream.subclient = "app-guid";
        spec.fileCount = 3;
        spec.commandsPerLog = 4;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        ASSERT_EQ(m_job.logPaths.size(), 2u);
        m_stream = Indexing::StreamInfo(m_job.streamInfo);
    }

    std::string Identifier() const { return IndexingJobInfo::JobIdentifier(1, kDbName, kJobId, kBackupType); }

    // The job's information, told that its stream ends with log lastLog.
    BackupJobInfo* JobInfo(uint32_t lastLog = 2) {
        bool created = false;
        auto* job = dynamic_cast<BackupJobInfo*>(
            IdxCTreeDbManager::Instance()->GetJobInfo(1, Identifier(), kGroup, kDbName, created, kJobId));
        EXPECT_NE(job, nullptr);
        job->SetStreamLastLog("1", "default", "1", lastLog);
        // What the first log tells a job, for jobs whose commit comes before any log.
        job->SetBkpType(kBackupType);
        job->SetAppGUID("app-guid");
        return job;
    }

    KeskError PlayLog(size_t index) {
        CommitApp app;
        uint32_t handled = 0;
        ActionLogPlaybackDriver driver(app);
        return driver.PlayActionLog(m_job.logPaths[index], 0, handled, &m_stream);
    }

    KeskError ProcessFile(const std::string& path) {
        CommitApp app;
        return ProcessJobCommitFile(app, &m_stream, path);
    }

    // The flags of the job's image; 0 when it has none.
    uint32_t ImageFlags(uint32_t* imageIdOut = nullptr) {
        CommitApp reader;
        EXPECT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
        CommonView* common = nullptr;
        EXPECT_TRUE(reader.OpenCommonView(common).IsSuccess());
        const uint32_t imageId = common->GetImageId(kJobId, 0, kBackupType);
        if (imageIdOut != nullptr) *imageIdOut = imageId;
        ImageTableCursor* cursor = common->GetImageTable()->SearchByImageId(imageId, 0);
        return cursor != nullptr && cursor->IsOK() ? cursor->GetFlags() : 0;
    }

    // Makes the job's image (and one archive file of it) as playback would, with flags set.
    void MakeImage(uint32_t flags) {
        CommitApp writer;
        ASSERT_TRUE(writer.OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        const unsigned int imageId = writer.GetImageId(m_stream);
        ASSERT_NE(imageId, 0u);
        CommonView* common = nullptr;
        ASSERT_TRUE(writer.OpenCommonView(common).IsSuccess());
        uint32_t afileId = 0;
        ASSERT_TRUE(common->GetOrCreateAfileId(41, 0, imageId, afileId).IsSuccess());
        ImageTableCursor* cursor = common->GetImageTable()->SearchByImageId(imageId, 0);
        cursor->SetFlags(flags);
        ASSERT_EQ(cursor->UpdateRecord(), 0);
    }

    // Keeps command (when given) for the job's commit in the index, as playing its log would;
    // answers how many are kept.
    size_t KeptForCommit(const KeskMessageBase* command = nullptr) {
        CommitApp writer;
        EXPECT_TRUE(writer.OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        CommonView* common = nullptr;
        EXPECT_TRUE(writer.OpenCommonView(common).IsSuccess());
        if (command != nullptr) {
            std::string bytes;
            command->SerializeBinary(bytes);
            EXPECT_TRUE(PendingJobWork::AddCommand(*common->GetStore(), Identifier(), bytes).IsSuccess());
        }
        std::vector<std::string> kept;
        EXPECT_TRUE(PendingJobWork::ReadCommands(*common->GetStore(), Identifier(), kept).IsSuccess());
        return kept.size();
    }

    // Runs the job-level commit on an application of its own, as a playback run would.
    KeskError Commit(BackupJobInfo* job, bool& committed) {
        CommitApp app;
        KeskError err = app.OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE);
        if (err.IsError()) return err;
        AccessJobInfo hold(job);
        app.SetJobInfoObject(job);
        err = CommitPlayedJob(app, Identifier(), &m_stream, committed);
        app.SetJobInfoObject(nullptr);
        return err;
    }

    std::optional<IdxTest::IndexHome> m_home;
    IdxTest::ActionLogJob m_job;
    Indexing::StreamInfo m_stream;
};

TEST_F(JobCommitTest, OfTwoWorkersCommittingOneJobExactlyOneCommits) {
    WriteJob();
    MakeImage(0);
    BackupJobInfo* job = JobInfo();
    AccessJobInfo hold(job);  // the job stays readable after the winner releases it
    g_postCommitDelayMs = 50;  // the second worker arrives while the first is still committing

    std::latch start(2);
    KeskError results[2];
    bool committed[2] = {false, false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = Commit(job, committed[i]);
        });
    }
    for (std::thread& worker : workers) worker.join();

    EXPECT_TRUE(results[0].IsSuccess()) << results[0].GetText();
    EXPECT_TRUE(results[1].IsSuccess()) << results[1].GetText();
    EXPECT_NE(committed[0], committed[1]);
    EXPECT_EQ(g_calls.Count(), 1u);
    EXPECT_EQ(CountNotices("JobEnd", false), 1u);
    EXPECT_EQ(CountNotices("ReleaseJobInfo"), 1u);
    EXPECT_EQ(ImageFlags(), kImageFlagCommitted | kImageFlagCommittedForCatalog);

    // Later, too, the job information ends no second time.
    bool again = false;
    EXPECT_TRUE(Commit(job, again).IsSuccess());
    EXPECT_FALSE(again);
    EXPECT_EQ(g_calls.Count(), 1u);
}

TEST_F(JobCommitTest, TheJobCommitFileCommitsOnceBeforeOrAfterTheLastLog) {
    for (const bool fileFirst : {true, false}) {
        SCOPED_TRACE(fileFirst ? "file before the last log" : "file after the last log");
        SetUp();
        WriteJob();
        (void)JobInfo();
        EvLogCapture logs;

        ASSERT_TRUE(PlayLog(0).IsSuccess());
        if (fileFirst) {
            ASSERT_TRUE(ProcessFile(m_job.jobCommitPath).IsSuccess());
            EXPECT_TRUE(logs.Contains("Playback is not finished yet, last log file playback will process job commit"));
            EXPECT_EQ(g_calls.Count(), 0u);
            EXPECT_EQ(CountNotices("JobCommitted") + CountNotices("JobEnd"), 0u);
        }
        ASSERT_TRUE(PlayLog(1).IsSuccess());
        if (!fileFirst) {
            EXPECT_EQ(g_calls.Count(), 0u) << "the logs alone do not end the job";
            ASSERT_TRUE(ProcessFile(m_job.jobCommitPath).IsSuccess());
        }

        EXPECT_EQ(g_calls.Count(), 1u);
        EXPECT_EQ(CountNotices("JobEnd", false), 1u);
        EXPECT_EQ(CountNotices("JobEnd", true), 0u);
        EXPECT_EQ(CountNotices("JobCommitted"), 1u);
        EXPECT_EQ(logs.Count("Finished playback, Took ["), 1u);
        EXPECT_EQ(ImageFlags(), kImageFlagCommitted | kImageFlagCommittedForCatalog);
        // The job's archive files, as playback recorded them for its image, went to the post-commit work.
        EXPECT_FALSE(g_calls.afileLists[0].empty());

        // The job ended: its registry entry is gone.
        bool created = false;
        (void)IdxCTreeDbManager::Instance()->GetJobInfo(1, Identifier(), kGroup, kDbName, created, kJobId);
        EXPECT_TRUE(created);
        TearDown();
    }
}

// The flags a job-commit file (and the stream it comes with) sets on the job, before the commit.
TEST_F(JobCommitTest, FlagsOfTheJobCommitFileAndTheStream) {
    struct Case {
        const char* name;
        std::optional<int64_t> softCommit;  // in the stream; unset: absent
        int64_t jobOptions;
        int64_t synthFullCataloged;
        int64_t delayedCatalog;
        int64_t spoolCopySnap;
        bool softBefore;  // the job's soft-commit flag before the file
        bool expectSkip, expectSynth, expectDelayed, expectSoft, expectSpool;
    };
    const Case cases[] = {
        {"soft commit absent keeps it off", std::nullopt, 0, 0, 0, 0, false, false, false, false, false, false},
        {"soft commit absent keeps it on", std::nullopt, 0, 0, 0, 0, true, false, false, false, true, false},
        {"soft commit 0 keeps it on", 0, 0, 0, 0, 0, true, false, false, false, true, false},
        {"soft commit 1 sets it", 1, 0, 0, 0, 0, false, false, false, false, true, false},
        {"synthetic full cataloged is also a delayed catalog", std::nullopt, 0, 1, 0, 0, false, false, true, true, false,
         false},
        {"delayed catalog", std::nullopt, 0, 0, 1, 0, false, false, false, true, false, false},
        {"skip job end processing from the stream options", std::nullopt, 0x1, 0, 0, 0, false, true, false, false,
         false, false},
        {"spool copy snap", std::nullopt, 0, 0, 0, 1, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        IdxTest::ActionLogJobSpec spec;
        spec.stream.softCommit = c.softCommit;
        spec.stream.jobOptions = c.jobOptions;
        spec.stream.spoolCopySnap = c.spoolCopySnap;
        spec.jobCommit.synthFullCataloged = c.synthFullCataloged;
        spec.jobCommit.delayedCatalog = c.delayedCatalog;
        WriteJob(&spec);
        BackupJobInfo* job = JobInfo();
        AccessJobInfo hold(job);
        job->SetDoSoftCommit(c.softBefore);

        ASSERT_TRUE(ProcessFile(m_job.jobCommitPath).IsSuccess());  // no log played: no commit yet
        EXPECT_TRUE(job->IsJobCommitInfoReceived());
        EXPECT_EQ(job->ShouldSkipJobEndProcessing(), c.expectSkip);
        EXPECT_EQ(job->isSynthFullCataloged(), c.expectSynth);
        EXPECT_EQ(job->isContainsDelayedCatalogFlag(), c.expectDelayed);
        EXPECT_EQ(job->GetDoSoftCommit(), c.expectSoft);
        EXPECT_EQ(job->GetSpoolCopySnap(), c.expectSpool);
        EXPECT_EQ(g_calls.Count(), 0u);
        TearDown();
    }
}

// The job's last log finishing on another lane while its job-commit file is read: the moment the
// job reads as all played, the file's flags are already in the job information, so a commit
// started by that log commits with them.
TEST_F(JobCommitTest, ALastLogFinishingWhileTheFileIsReadFindsItsFlagsSet) {
    IdxTest::ActionLogJobSpec spec;
    spec.stream.jobOptions = 0x1;
    spec.jobCommit.synthFullCataloged = 1;
    WriteJob(&spec);
    const std::string lastLog = std::filesystem::path(m_job.logPaths.back()).filename().string();
    constexpr int kRounds = 40;
    int roundsWithoutFlags = 0;
    for (int round = 0; round < kRounds; ++round) {
        BackupJobInfo* job = JobInfo();
        AccessJobInfo hold(job);
        ASSERT_TRUE(job->UpdateLastPlayedLog("1", "default", "1", lastLog, 0).IsSuccess());
        std::atomic<bool> done{false};
        bool flagsWhenAllPlayed = true;
        std::thread lastLogLane([&] {
            while (!done.load()) {
                if (!job->AreAllLogsPlayed()) continue;
                flagsWhenAllPlayed = job->ShouldSkipJobEndProcessing() && job->isSynthFullCataloged() &&
                                     job->isContainsDelayedCatalogFlag();
                return;
            }
        });
        // The file finds every log played and commits; whether that commit succeeds is not asked here.
        (void)ProcessFile(m_job.jobCommitPath);
        done.store(true);
        lastLogLane.join();
        if (!flagsWhenAllPlayed) ++roundsWithoutFlags;
        (void)IdxCTreeDbManager::Instance()->ReleaseJobInfo(Identifier(), true, false);
    }
    EXPECT_EQ(roundsWithoutFlags, 0);
}

// What the commit does with the image, by its state and the job's delayed-catalog flag.
TEST_F(JobCommitTest, TheImageAtCommitByItsStateAndTheDelayedCatalogFlag) {
    struct Case {
        const char* name;
        uint32_t imageFlagsBefore;
        bool delayedCatalog;
        bool expectPostCommit;  // the archive files, deferred commands and post-commit work ran
        uint32_t expectFlags;
        const char* expectLog;
    };
    const uint32_t both = kImageFlagCommitted | kImageFlagCommittedForCatalog;
    const Case cases[] = {
        {"open image", 0, false, true, both, "Job end processing done."},
        {"open image, catalog later", 0, true, true, both, "Marked job [7] as cataloged for image ["},
        {"committed image", kImageFlagCommitted, false, false, kImageFlagCommitted | kImageFlagCommittedForCatalog,
         "Skipping job end processing for job [7] as image ["},
        {"committed image, catalog pending", kImageFlagCommitted, true, true, both,
         "Marked job [7] as cataloged for image ["},
        {"committed and cataloged image, delayed catalog", both, true, false, both,
         "Skipping job end processing for job [7] as image ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EvDebug::SetDefaultDebugLevel(6);
        WriteJob();
        MakeImage(c.imageFlagsBefore);
        BackupJobInfo* job = JobInfo();
        AccessJobInfo hold(job);
        job->setContainsDelayedCatalogFlag(c.delayedCatalog);
        for (const char* gone : {"/data/gone", "/data/gone2"}) {
            const KeskMessageBase command = ActionLogCommands::MakeDeleteByPath(gone);
            KeptForCommit(&command);
        }
        job->UpdateAddedItemCount(12);
        EvLogCapture logs;

        bool committed = false;
        ASSERT_TRUE(Commit(job, committed).IsSuccess());
        EXPECT_TRUE(committed);
        EXPECT_EQ(ImageFlags(), c.expectFlags);
        EXPECT_TRUE(logs.Contains(c.expectLog)) << c.expectLog;
        EXPECT_EQ(g_calls.Count(), c.expectPostCommit ? 1u : 0u);
        EXPECT_EQ(g_calls.deferred.size(), c.expectPostCommit ? 2u : 0u) << "a failing deferred command stops none";
        EXPECT_EQ(KeptForCommit(), 0u) << "what was kept for the commit goes with it";
        if (c.expectPostCommit) {
            EXPECT_EQ(g_calls.afileLists[0].size(), 1u);
        }

        // Recorded in the database cache whatever the image's state.
        DbCache* cache = nullptr;
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
        DbCache::LastPlayedJobInfo last;
        ASSERT_TRUE(cache->GetLastPlayedJobInfo("app-guid", last));
        EXPECT_EQ(last.jobId, kJobId);
        EXPECT_EQ(last.addedItems, 12u);
        EXPECT_TRUE(last.fullOrSynthFull);
        EXPECT_EQ(Indexing::DbProps::CRef(cache->GetDbProps()).get(Indexing::DbProps::kDbLoad), 10);
        EvDebug::SetDefaultDebugLevel(1);
        TearDown();
    }
}

TEST_F(JobCommitTest, AMalformedJobCommitFileFailsTheJobAndChangesNothing) {
    WriteJob();
    BackupJobInfo* job = JobInfo();
    AccessJobInfo hold(job);
    ASSERT_TRUE(PlayLog(0).IsSuccess());
    ASSERT_TRUE(PlayLog(1).IsSuccess());
    const uint32_t flagsBefore = ImageFlags();

    const std::string bad = m_home->file("JobCommit_bad.xml");
    for (const char* content : {"<JobCommit><synthFullCataloged>1</synthFull", "not xml at all",
                                "<StreamInfo><job>7</job></StreamInfo>"}) {
        SCOPED_TRACE(content);
        std::ofstream(bad, std::ios::trunc) << content;
        const KeskError err = ProcessFile(bad);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.GetText().find("Invalid job commit file [" + bad + "]"), std::string::npos) << err.GetText();
    }
    EXPECT_EQ(CountNotices("JobEnd", true), 3u);
    EXPECT_EQ(CountNotices("JobCommitted"), 0u);
    EXPECT_FALSE(job->IsJobCommitInfoReceived());
    EXPECT_FALSE(job->isContainsDelayedCatalogFlag());
    EXPECT_EQ(g_calls.Count(), 0u);
    EXPECT_EQ(ImageFlags(), flagsBefore);
    EXPECT_EQ(flagsBefore & kImageFlagCommitted, 0u);

    // A missing file fails the same way, with the file's own error.
    EXPECT_TRUE(ProcessFile(m_home->file("absent.xml")).IsError());
    EXPECT_EQ(CountNotices("JobEnd", true), 4u);

    // The good file still commits the job.
    ASSERT_TRUE(ProcessFile(m_job.jobCommitPath).IsSuccess());
    EXPECT_EQ(CountNotices("JobCommitted"), 1u);
}

TEST_F(JobCommitTest, AFailedCommitKeepsTheJobWithItsErrorAndTheImageOpen) {
    WriteJob();
    BackupJobInfo* job = JobInfo();
    AccessJobInfo hold(job);
    ASSERT_TRUE(PlayLog(0).IsSuccess());
    ASSERT_TRUE(PlayLog(1).IsSuccess());
    g_postCommitFailure = 1001;
    EvLogCapture logs;

    KeskError err = ProcessFile(m_job.jobCommitPath);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_TRUE(logs.Contains("Error in Job end processing with error ["));
    EXPECT_EQ(job->GetError().GetErrNo(), 1001);
    EXPECT_EQ(ImageFlags() & kImageFlagCommitted, 0u);
    EXPECT_EQ(CountNotices("JobEnd", true), 1u);
    EXPECT_EQ(CountNotices("JobEnd", false), 0u);
    EXPECT_EQ(CountNotices("JobCommitted"), 0u);
    EXPECT_EQ(CountNotices("ReleaseJobInfo"), 0u);

    // The job keeps its error: a second file is refused before it is read.
    g_postCommitFailure.reset();
    err = ProcessFile(m_job.jobCommitPath);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.GetText().find("Error in Jobinfo for [" + Identifier() + "]"), std::string::npos) << err.GetText();
    EXPECT_EQ(g_calls.Count(), 1u);
}

TEST_F(JobCommitTest, AJobCommitFileOfAMissingNewStyleDatabaseIsSkipped) {
    WriteJob();
    const std::string guidName = "0123456789abcdef0123456789ABCDEF";
    IdxMetadata::IdxDbInfo::Ref dbInfo = m_stream.edit(Indexing::StreamInfo::kDatabaseInfo);
    for (const std::string& name : {guidName, std::string("olddb")}) {
        SCOPED_TRACE(name);
        dbInfo.set(IdxMetadata::IdxDbInfo::kDb, name);
        const KeskError err = ProcessFile(m_job.jobCommitPath);
        if (name == guidName) {
            EXPECT_TRUE(err.IsSuccess()) << err.GetText();
            EXPECT_TRUE(IdxCTreeDbManager::Instance()->GetNotifications().empty());
        } else {
            // An old-style name is opened without the check: the open fails and the job is failed.
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(CountNotices("JobEnd", true), 1u);
        }
    }
}

}  // namespace
