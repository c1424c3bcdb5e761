// Job information: the registry's get-or-create, release and quit flag, and the playback
// bookkeeping of a backup job.
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "framework/ActionLogCommands.h"
#include "framework/BrowseJobInfo.h"
#include "framework/JobCommitFile.h"
#include "messages/MessageClasses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace I2;

namespace {

// The manager is one instance shared by the whole process, so jobs, notifications and the shutdown
// state outlast a test. Resetting before and after keeps the exact notification counts below
// valid, and keeps the shutdown test from affecting whatever runs next. Job pointers obtained from
// the manager must not be used past the test.
class JobRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { m_manager->Reset(); }
    void TearDown() override { m_manager->Reset(); }
    IdxCTreeDbManager* m_manager = IdxCTreeDbManager::Instance();
};

TEST(BackupJobInfoTest, PropertiesComeFromTheStreamInformation) {
    ActionLogCommands::StreamInfoSpec spec;
    spec.jobOptions = 0x3;
    spec.backupType = 0x48;
    spec.appType = 106;
    spec.subclient = "a1b2";
    spec.clientName = "client9";
    spec.softCommit = 1;
    spec.orbinNumber = 4;
    spec.spoolCopySnap = 1;
    BackupJobInfo job("job", "bs1", "db1", 5);
    job.SetPropertiesFromStreamInfo(ActionLogCommands::MakeStreamInfo(spec));
    EXPECT_EQ(job.GetBkpType(), 0x48u);
    EXPECT_EQ(job.GetAppType(), 106u);
    EXPECT_EQ(job.GetOrbinNumber(), 4u);
    EXPECT_EQ(job.GetClientName(), "client9");
    // The GUID is read from the subclient field of the stream information, not from a field of its
    // own name.
    EXPECT_EQ(job.GetAppGUID(), "a1b2");
    EXPECT_TRUE(job.ShouldSkipJobEndProcessing());
    EXPECT_TRUE(job.GetDoSoftCommit());
    EXPECT_TRUE(job.GetSpoolCopySnap());

    // A stream without the flags clears them again: each stream's information is the job's.
    job.SetPropertiesFromStreamInfo(ActionLogCommands::MakeStreamInfo(ActionLogCommands::StreamInfoSpec()));
    EXPECT_FALSE(job.ShouldSkipJobEndProcessing());
    EXPECT_FALSE(job.GetDoSoftCommit());
    // A default spec carries backup type 0x2, so the 0x48 of the first stream is replaced and not
    // kept or combined.
    EXPECT_EQ(job.GetBkpType(), 0x2u);
}

}  // namespace

TEST_F(JobRegistryTest, LookupCreatesOnceByIdentifierWithTheTypesClass) {
    // Type 7 expects both casts to succeed, so a live update job is also a browse job, and code
    // that tests for browse first catches it too. Type 9 is none of the three classes but still
    // yields a job.
    struct Case {
        uint32_t type;
        bool isBackup, isBrowse, isLiveUpdate;
    } cases[] = {{1, true, false, false}, {2, false, true, false}, {3, false, true, false},
                 {7, false, true, true},  {9, false, false, false}};
    for (const Case& c : cases) {
        // The text is the same in each round and the registry is not reset in between, so created
        // can only be true each time if the type is part of the identifier.
        const std::string id = IndexingJobInfo::JobIdentifier(c.type, "text");
        bool created = false;
        IndexingJobInfo* job = m_manager->GetJobInfo(c.type, id, "bs", "db", created, 5);
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(created);
        EXPECT_EQ(dynamic_cast<BackupJobInfo*>(job) != nullptr, c.isBackup) << c.type;
        EXPECT_EQ(dynamic_cast<BrowseJobInfo*>(job) != nullptr, c.isBrowse) << c.type;
        EXPECT_EQ(dynamic_cast<LiveUpdateJobInfo*>(job) != nullptr, c.isLiveUpdate) << c.type;
        // created is still true from the first lookup, so the lookup has to write false itself
        // when it finds an existing job.
        EXPECT_EQ(m_manager->GetJobInfo(c.type, id, "bs", "db", created, 5), job);
        EXPECT_FALSE(created);
        EXPECT_EQ(job->GetJobId(), 5u);
        EXPECT_EQ(job->GetDbName(), "db");
    }
    // Bit 0x800 of the backup type does not make another job.
    EXPECT_EQ(IndexingJobInfo::JobIdentifier(1, "db", 9, 0x801), IndexingJobInfo::JobIdentifier(1, "db", 9, 1));
    // Only bit 0x800 is ignored: 0x801 and 1 name the same job, while the backup types 1 and 2
    // remain two jobs.
    EXPECT_NE(IndexingJobInfo::JobIdentifier(1, "db", 9, 1), IndexingJobInfo::JobIdentifier(1, "db", 9, 2));
}

TEST_F(JobRegistryTest, AReleasedJobLivesWhileItIsHeld) {
    bool created = false;
    IndexingJobInfo* job = m_manager->GetJobInfo(1, "job", "bs", "db", created, 1);
    {
        // The lookup returns a plain pointer, so the hold must be taken before the release below.
        // Once this scope closes, job may be gone and must not be touched.
        AccessJobInfo hold(job);
        ASSERT_TRUE(m_manager->ReleaseJobInfo("job", true, false).IsSuccess());
        // Still usable by its holder (AddressSanitizer would see a use after free).
        job->SetError(FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "first"));
        job->SetError(FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "second"));
        // The first error sticks: 1001 was set before 22, and the later one does not overwrite it.
        EXPECT_EQ(job->GetError().GetErrNo(), 1001);
        // The name is free again: a lookup makes a new job.
        IndexingJobInfo* fresh = m_manager->GetJobInfo(1, "job", "bs", "db", created, 1);
        EXPECT_TRUE(created);
        // Comparing addresses is meaningful only because the old job is still held; once freed,
        // its memory could be reused for the new one.
        EXPECT_NE(fresh, job);
    }
    EXPECT_TRUE(m_manager->ReleaseJobInfo("job", false, true).IsSuccess());
    EXPECT_TRUE(m_manager->ReleaseJobInfo("job", false, false).IsSuccess());  // harmless when none
    std::vector<IdxCTreeDbManager::Notification> notes = m_manager->GetNotifications();
    // Three releases were called, but the last found no job and left no notification, so two
    // remain. The flag of the first matches the true passed as its second argument.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].kind, "ReleaseJobInfo");
    EXPECT_TRUE(notes[0].flag);
}

TEST_F(JobRegistryTest, StopSetsTheQuitFlagAndShutDownStopsEveryJob) {
    bool created = false;
    IndexingJobInfo* job = m_manager->GetJobInfo(3, "browse", "bs", "db", created, 0);
    EXPECT_FALSE(job->ShouldQuitJob());
    ASSERT_TRUE(m_manager->StopJob("browse").IsSuccess());
    EXPECT_TRUE(job->ShouldQuitJob());
    ASSERT_TRUE(m_manager->StartJob(77, "browse").IsSuccess());
    // Starting a job under the same name clears the flag on the existing object. It also matters
    // for the shutdown check below, which would otherwise see the flag left by StopJob.
    EXPECT_FALSE(job->ShouldQuitJob());
    // Stopping an unknown job is an error, 2, unlike releasing one, which succeeds.
    EXPECT_EQ(m_manager->StopJob("nobody").GetErrNo(), 2);

    m_manager->InitiateShutDown();
    EXPECT_TRUE(m_manager->IsShutDownInitiated());
    EXPECT_TRUE(*m_manager->GetShutDownCheckFlag());
    EXPECT_TRUE(job->ShouldQuitJob());

    ASSERT_TRUE(m_manager->NotifyJobEnd("client", "bs", "db", 9, 1, true).IsSuccess());
    ASSERT_TRUE(m_manager->NotifyJobCommitted("bs", "db", 9, 1).IsSuccess());
    std::vector<IdxCTreeDbManager::Notification> notes = m_manager->GetNotifications();
    // Stopping, starting and shutting down record no notification, and the two notify calls are
    // still accepted after the shutdown began.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].kind, "JobEnd");
    EXPECT_TRUE(notes[0].flag);
    EXPECT_EQ(notes[1].kind, "JobCommitted");
}

TEST(BackupJobInfoTest, LogsOfAStreamArePlayedOnceAndInOrder) {
    BackupJobInfo job("job", "bs", "db", 1);
    struct Step {
        const char* stream;
        const char* log;
        // The answer is the log's number minus the last one played for that stream: with log 1
        // played, log 4 gives 4 - 1 = 3, and with log 3 played, log 2 gives -1. So 1 means due, 0
        // already played, more than 1 a gap, and a negative value an older log.
        int expected;  // ShouldPlayLogFile before the log is recorded
        bool play;
    } steps[] = {
        {"s1", "IdxLog_1.log", 1, true},   // due
        {"s1", "IdxLog_1.log", 0, false},  // played already
        {"s1", "IdxLog_4.log", 3, false},  // two earlier logs missing
        {"s2", "IdxLog_1.log", 1, true},   // streams are counted apart
        {"s1", "IdxLog_2.log", 1, true},
        {"s1", "IdxLog_3.log", 1, true},
        {"s1", "IdxLog_2.log", -1, false},
        {"s1", "nonumber", 1, false},      // cannot be ordered: answered as due
    };
    // The rows share one job, so their order matters. Rows with play false leave the count alone,
    // which is why log 2 is still due after log 4 was turned down.
    for (const Step& step : steps) {
        EXPECT_EQ(job.ShouldPlayLogFile(step.stream, "view", "comp", step.log), step.expected)
            << step.stream << " " << step.log;
        if (step.play) {
            ASSERT_TRUE(job.UpdateLastPlayedLog(step.stream, "view", "comp", step.log, 0).IsSuccess());
        }
    }
    EXPECT_EQ(job.GetLastPlayedLog("s1", "view", "comp"), 3u);
    // The component is part of the key, and a combination that never played a log answers 0, which
    // makes its log 1 due.
    EXPECT_EQ(job.GetLastPlayedLog("s1", "view", "other"), 0u);
    // A name without a number is answered as due but cannot be recorded, so the last played log
    // stays at 3.
    EXPECT_EQ(job.UpdateLastPlayedLog("s1", "view", "comp", "nonumber", 0).GetErrNo(), 22);
}

// A job-commit file played before the last logs of its streams names them, so the job stays open
// until each of its streams has played its last log.
TEST(BackupJobInfoTest, TheJobCommitMessageNamesTheLastLogOfEachStream) {
    BackupJobInfo job("job", "bs", "db", 1);
    JobCommitSpec commit;
    commit.jobId = 1;
    // The numbers at the end are the last logs: s1 is finished after log 2 and s2 after log 1.
    commit.streams = {{"s1", "v", "c", 2}, {"s2", "v", "c", 1}};
    job.UpdateJobCommitInfo(JobCommitFile::Make(commit));
    EXPECT_FALSE(job.AreAllLogsPlayed());
    ASSERT_TRUE(job.UpdateLastPlayedLog("s1", "v", "c", "ActionLog_1.log", 0).IsSuccess());
    ASSERT_TRUE(job.UpdateLastPlayedLog("s2", "v", "c", "ActionLog_1.log", 0).IsSuccess());
    EXPECT_FALSE(job.AreAllLogsPlayed()) << "stream s1 has a log left";
    ASSERT_TRUE(job.UpdateLastPlayedLog("s1", "v", "c", "ActionLog_2.log", 0).IsSuccess());
    EXPECT_TRUE(job.AreAllLogsPlayed());
}

TEST(BackupJobInfoTest, AllLogsArePlayedOnceTheCommitInformationIsInAndEveryStreamIsDone) {
    BackupJobInfo job("job", "bs", "db", 1);
    ASSERT_TRUE(job.UpdateLastPlayedLog("s1", "v", "c", "log_1", 0).IsSuccess());
    EXPECT_FALSE(job.AreAllLogsPlayed());  // no commit information yet
    job.SetStreamLastLog("s1", "v", "c", 2);
    // A message without streams still counts as the commit information, and it leaves the last log
    // set above in place: s1 has played 1 of 2, so the job stays open.
    job.UpdateJobCommitInfo(Indexing::DbProps());
    EXPECT_TRUE(job.IsJobCommitInfoReceived());
    EXPECT_FALSE(job.AreAllLogsPlayed());
    ASSERT_TRUE(job.UpdateLastPlayedLog("s1", "v", "c", "log_2", 0).IsSuccess());
    EXPECT_TRUE(job.AreAllLogsPlayed());

    // The call returns the state from before it and sets the flag in the same step. The caller
    // that gets false is the one to do the job end processing; a later caller gets true and leaves
    // it alone.
    EXPECT_FALSE(job.CheckAndSetJobEndProcessingInProgress());
    EXPECT_TRUE(job.CheckAndSetJobEndProcessingInProgress());
    EXPECT_EQ(job.AddCommandtoDeferredLogFile(KeskMessageBase(), KeskMessageBase(), "/db").GetErrNo(), 22);  // not a stream

    // Three states: -1 until someone sets it, then 0 for false. A plain truth test would take the
    // unset -1 for true.
    EXPECT_EQ(job.GetOutOfOrderPlayback(), -1);
    job.SetOutOfOrderPlayback(false);
    EXPECT_EQ(job.GetOutOfOrderPlayback(), 0);
    job.UpdateAddedItemCount(3);
    job.UpdateAddedItemCount(4);
    // Each call adds to the count and does not replace it: 3 + 4 = 7.
    EXPECT_EQ(job.GetAddedItemsCount(), 7u);
}

namespace {

// The playback timer adds up the time its scopes were open; time outside them, between the logs
// of a job, never counts, and scopes of two streams open at once count their common time once.
TEST(IndexingJobInfoTest, TheTimerCountsOnlyWhileATimedScopeIsOpen) {
    BackupJobInfo job("job-timer", "bs1", "db1", 5);
    EXPECT_EQ(job.GetTime(), 0.0) << "no scope was ever open";
    {
        IdxJobTimeController firstStream(&job);
        // Both scopes are open together and close in reverse order, so the timer may stop only
        // when the last of them ends.
        IdxJobTimeController secondStream(&job);
    }
    const double played = job.GetTime();
    // The scopes close at once, so the time may be too short to measure and only a negative value
    // would be wrong.
    EXPECT_GE(played, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // between two logs
    // Exact equality of doubles is fine here, because with no scope open nothing may be added. The
    // pause exceeds one second, so even a clock counting whole seconds would show a timer left
    // running.
    EXPECT_EQ(job.GetTime(), played) << "the timer ran with no scope open";
    job.ResetTimer();
    EXPECT_EQ(job.GetTime(), 0.0);
}

}  // namespace
