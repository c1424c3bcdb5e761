// A process killed (SIGKILL) while it plays or commits a backup job, at each place that matters: the
// next run of the same job completes it, the index file checks sound, and every item of the job is
// in the index with exactly one version; items an earlier job left and the killed job copies are
// current once, as the copy the job made; after an incremental killed so, every folder holds the
// size of the live files below it. The kill lands in a forked child at a fixed point of the real
// playback road, reached through the application's own overridable steps.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "framework/ActionLogCommands.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "support/PlaybackFixture.h"
#include "playback/PlayedJobCommit.h"
#include "support/ActionLogFixture.h"
#include "support/FolderSums.h"
#include "support/IndexHome.h"

using namespace I2;
using IdxTest::DieHere;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
const char* kViewKey = "default*1";

enum class KillPoint {
    kAfterTheJobCommitFile,         // the job-commit file processed, no log played
    kFirstLogAfterItsViewIsListed,  // the first log's view is made and listed, the log not committed
    kBetweenTwoLogs,                // the first log committed, the second not begun
    kBeforeTheCommit,               // every log committed, the job's commit not begun
    kInTheCommit,                   // the commit's index work done, the image not yet ended
};

KillPoint g_killPoint = KillPoint::kBetweenTwoLogs;
bool g_armed = false;  // set in the child only
// Commands left before the one that fails its log, once the log that fails begins; -1: none fails.
int g_commandsBeforeFailure = -1;
bool g_failSecondLog = false;  // the second log of the next run fails once, after a command

// The real application, killed at g_killPoint when armed.
class KillingApp : public IdxUnixFSApp {
public:
    KeskError PlayCommand(databrowse::DatabaseInfo& info, unsigned int imageId, Indexing::IdxCommand* command,
                          PlayBackDebugInfo& counters, const char* name) override {
        KeskError err = IdxUnixFSApp::PlayCommand(info, imageId, command, counters, name);
        if (err.IsSuccess() && g_commandsBeforeFailure >= 0 && g_commandsBeforeFailure-- == 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "The log fails here");
        }
        DbCache* cache = nullptr;
        if (g_armed && g_killPoint == KillPoint::kFirstLogAfterItsViewIsListed &&
            IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess() &&
            cache->ViewIdComponentIdExists(kViewKey)) {
            DieHere();
        }
        return err;
    }
    KeskError CommitJob() override {
        if (g_armed && g_killPoint == KillPoint::kBeforeTheCommit) DieHere();
        return IdxUnixFSApp::CommitJob();
    }
    KeskError PostCommitJobProcessing(unsigned int imageId, std::vector<unsigned int>& afileIds,
                                      DbCache* cache) override {
        KeskError err = IdxUnixFSApp::PostCommitJobProcessing(imageId, afileIds, cache);
        if (g_armed && g_killPoint == KillPoint::kInTheCommit) DieHere();
        return err;
    }
};

// The database the jobs go to, made as a first job's playback would find it.
void CreateTheDatabase() {
    KillingApp creator;
    ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
    ASSERT_TRUE(creator.CloseDb().IsSuccess());
}

// A full job of jobId into the database's default view, its logs of 12 commands in logDirectory.
IdxTest::ActionLogJobSpec KilledJobSpec(const IdxTest::IndexHome& home, uint64_t jobId, const std::string& logDirectory) {
    IdxTest::ActionLogJobSpec spec;
    spec.directory = home.file(logDirectory);
    spec.stream.jobId = jobId;
    spec.stream.backupType = 0x2;
    spec.stream.dbGroup = kGroup;
    spec.stream.dbName = kDbName;
    spec.stream.streamId = "1";
    spec.commandsPerLog = 12;
    spec.commandsPerBatch = 4;
    return spec;
}

// The job's commit file, then its logs, each handed over on its own as the workers do; the last
// log commits the job. Returns the first error.
KeskError RunJob(const IdxTest::ActionLogJob& job, bool sendJobCommit = true) {
    Indexing::StreamInfo stream(job.streamInfo);
    if (sendJobCommit) {
        KillingApp app;
        KeskError err = ProcessJobCommitFile(app, &stream, job.jobCommitPath);
        if (err.IsError()) return err;
    }
    if (g_armed && g_killPoint == KillPoint::kAfterTheJobCommitFile) DieHere();
    for (size_t i = 0; i < job.logPaths.size(); ++i) {
        if (g_armed && g_killPoint == KillPoint::kBetweenTwoLogs && i == 1) DieHere();
        if (g_failSecondLog && i == 1) {
            g_failSecondLog = false;
            g_commandsBeforeFailure = 1;  // its first command is played, then the second fails
        }
        KillingApp app;
        ActionLogPlaybackDriver driver(app);
        uint32_t handled = 0;
        KeskError err = driver.PlayActionLog(job.logPaths[i], 0, handled, &stream);
        if (err.IsError()) return err;
    }
    return KeskError();
}

// Runs job in a forked child killed at point, then again in this process as the restart does.
void KillThenRunAgain(KillPoint point, const IdxTest::ActionLogJob& job, bool sendJobCommitAgain = true) {
    g_killPoint = point;
    ASSERT_NO_FATAL_FAILURE(IdxTest::RunInAChildKilledOnTheWay([&job] {
        g_armed = true;
        (void)RunJob(job);
    }));

    // The restart: the process knows no job and no open database.
    IdxCTreeDbManager::Instance()->Reset();
    const KeskError err = RunJob(job, sendJobCommitAgain);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
}

struct KillCase {
    const char* name;
    KillPoint point;
    bool withCopies = false;  // the job's last log copies every item an earlier job left
    // The job-commit file names a job with large files and is not sent again after the restart:
    // what the job's commit reads of it must come from the index.
    bool jobCommitOnlyBeforeTheKill = false;
};

void PrintTo(const KillCase& killCase, std::ostream* out) { *out << killCase.name; }

class KilledJobTest : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CreateTheDatabase());
        IdxTest::ActionLogJobSpec spec = JobSpec(11, "logs");
        spec.fileCount = 40;
        if (GetParam().jobCommitOnlyBeforeTheKill) spec.jobCommit.largeFileBackup = 1;
        if (GetParam().withCopies) {
            // An earlier job, played and committed whole, whose items the killed job copies.
            IdxTest::ActionLogJobSpec earlier = JobSpec(10, "earlier-logs");
            earlier.rootPath = "/earlier";
            earlier.fileCount = 6;
            earlier.archiveFileNumber = 2;
            ASSERT_TRUE(IdxTest::WriteActionLogJob(earlier, m_earlierJob).IsSuccess());
            const KeskError err = RunJob(m_earlierJob);
            ASSERT_TRUE(err.IsSuccess()) << err.GetText();
            ActionLogCommands::CopySpec copy;
            copy.jobs = {10};
            copy.criteria.push_back(ActionLogCommands::MakeCopyCriterion("/earlier"));
            spec.extraCommands.push_back(ActionLogCommands::MakeCopySelectedChildren(copy));
        }
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        ASSERT_GE(m_job.logPaths.size(), 3u);
        // The child starts as a restarted process would: no job, no open database.
        IdxCTreeDbManager::Instance()->Reset();
    }

    IdxTest::ActionLogJobSpec JobSpec(uint64_t jobId, const std::string& logDirectory) {
        return KilledJobSpec(m_home, jobId, logDirectory);
    }

    IdxTest::IndexHome m_home{"killed-job"};
    IdxTest::ActionLogJob m_earlierJob;  // played only by the rows with copies
    IdxTest::ActionLogJob m_job;
};

// The versions of path in view, as (birth image, death image), newest first.
std::vector<std::pair<uint32_t, uint32_t>> VersionImagesOf(FSView& view, const std::string& path) {
    std::vector<std::pair<uint32_t, uint32_t>> images;
    const uint32_t node = view.PathExists(path);
    if (node == 0) return images;
    VersionTableCursor* version = view.GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
    for (; version->IsOK() && version->GetNodeId() == node; (*version)++) {
        images.emplace_back(version->GetBirthImage(), version->GetDeathImage());
    }
    return images;
}

const KillCase kKillCases[] = {
    {"AfterTheJobCommitFileWhichIsNotSentAgain", KillPoint::kAfterTheJobCommitFile, false, true},
    {"InTheFirstLogOfANewDatabaseAfterItsViewIsListed", KillPoint::kFirstLogAfterItsViewIsListed},
    {"BetweenTwoLogs", KillPoint::kBetweenTwoLogs},
    {"BetweenTheLastLogAndTheCommit", KillPoint::kBeforeTheCommit},
    {"InTheMiddleOfTheCommit", KillPoint::kInTheCommit},
    {"BetweenTheLastLogAndTheCommitWithCopies", KillPoint::kBeforeTheCommit, true},
};

TEST_P(KilledJobTest, TheNextRunCompletesTheJobWithASoundIndexAndEveryItemOnce) {
    EvLogCapture logs;
    ASSERT_NO_FATAL_FAILURE(KillThenRunAgain(GetParam().point, m_job, !GetParam().jobCommitOnlyBeforeTheKill));
    if (GetParam().jobCommitOnlyBeforeTheKill) {
        EXPECT_TRUE(logs.Contains("has large files, performing extent validation"))
            << "the commit did not see the job-commit file's large-file flag";
    }

    KillingApp reader;
    ASSERT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
    Indexing::StreamInfo stream(m_job.streamInfo);
    const unsigned int imageId = reader.GetImageId(stream);
    ASSERT_NE(imageId, 0u);
    EXPECT_TRUE(reader.isImageCommitted(imageId, true));
    FSView* view = nullptr;
    ASSERT_TRUE(reader.OpenFsView("default", "1", view).IsSuccess());
    std::string integrity;
    ASSERT_TRUE(view->GetStore()->IntegrityCheck(integrity).IsSuccess());
    EXPECT_EQ(integrity, "ok");
    uint64_t versions = 0;
    for (const auto* paths : {&m_job.folderPaths, &m_job.filePaths}) {
        for (const std::string& path : *paths) EXPECT_EQ(IdxTest::VersionsOf(*view, path), 1u) << path;
        versions += paths->size();
    }
    // Each item the earlier job left below its root is current once, as the copy born in the
    // killed job's image; its own version ended there.
    unsigned int earlierImageId = 0;
    if (GetParam().withCopies) {
        Indexing::StreamInfo earlierStream(m_earlierJob.streamInfo);
        earlierImageId = reader.GetImageId(earlierStream);
    }
    for (const auto* paths : {&m_earlierJob.folderPaths, &m_earlierJob.filePaths}) {
        for (const std::string& path : *paths) {
            const auto images = VersionImagesOf(*view, path);
            versions += images.size();
            if (path == "/earlier") continue;  // the copy takes what lies below the folder
            const std::vector<std::pair<uint32_t, uint32_t>> expected = {{imageId, 0}, {earlierImageId, imageId}};
            EXPECT_EQ(images, expected) << path;
        }
    }
    EXPECT_EQ(view->GetNumVersions(), versions + 1) << "versions beyond the jobs' items and the view's root";
    ASSERT_TRUE(reader.CloseDb().IsSuccess());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledJobTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// An incremental job after a full one, which changes files of several folders (one to size 0) and
// deletes one, over three logs; the job is played and committed as the workers do.
class IncrementalJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CreateTheDatabase());
        IdxTest::ActionLogJobSpec full = KilledJobSpec(m_home, 10, "full-logs");
        full.fileCount = 40;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(full, m_full).IsSuccess());
        for (size_t i = 0; i < m_full.filePaths.size(); ++i) m_live[m_full.filePaths[i]] = 1000 + i;
        const KeskError err = RunJob(m_full);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();

        // Files changed in several folders (one to nothing), and one deleted, over three logs.
        IdxTest::ActionLogJobSpec incremental = KilledJobSpec(m_home, 11, "logs");
        incremental.stream.backupType = 0x4;
        incremental.backupTime = full.backupTime + 3600;
        incremental.archiveFileNumber = 2;
        incremental.fileCount = 0;
        incremental.commandsPerLog = 3;
        const std::pair<size_t, int64_t> changes[] = {{0, 5000}, {5, 0}, {13, 77}, {22, 1}, {39, 123456}};
        int64_t offset = 0;
        for (const auto& [index, size] : changes) {
            ActionLogCommands::FSItemSpec file;
            file.path = m_full.filePaths[index];
            file.appSize = size;
            file.modTime = incremental.backupTime;
            file.backupTime = incremental.backupTime;
            file.offset = offset;
            file.archiveFileNumber = incremental.archiveFileNumber;
            offset += size;
            Utils::GetVersionGuid(file.path, "", static_cast<uint64_t>(file.modTime), 11, static_cast<uint64_t>(size),
                                  0, false, '/', file.versionGuid, 0);
            incremental.extraCommands.push_back(ActionLogCommands::MakeAddItem(file));
            m_live[file.path] = static_cast<uint64_t>(size);
        }
        const std::string& deleted = m_full.filePaths[30];
        incremental.extraCommands.push_back(ActionLogCommands::MakeDeleteByPath(deleted, incremental.backupTime));
        m_live.erase(deleted);
        ASSERT_TRUE(IdxTest::WriteActionLogJob(incremental, m_incremental).IsSuccess());
        ASSERT_GE(m_incremental.logPaths.size(), 3u);
        // A later commit, so that the sizes' own road is not put off as one of the same second.
        m_clock.Advance(3600);
        IdxCTreeDbManager::Instance()->Reset();
    }

    // Every folder of the first job holds the size of the live files below it, summed apart from the index.
    void ExpectEveryFolderTheSizeOfTheLiveFilesBelowIt() {
        KillingApp reader;
        ASSERT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
        Indexing::StreamInfo stream(m_incremental.streamInfo);
        EXPECT_TRUE(reader.isImageCommitted(reader.GetImageId(stream), true));
        FSView* view = nullptr;
        ASSERT_TRUE(reader.OpenFsView("default", "1", view).IsSuccess());
        for (const std::string& folder : m_full.folderPaths) {
            const uint32_t node = view->PathExists(folder);
            ASSERT_NE(node, 0u) << folder;
            VersionTableCursor* newest = view->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
            ASSERT_TRUE(newest->IsOK() && newest->GetNodeId() == node) << folder;
            EXPECT_EQ(newest->GetAppSize(), IdxTest::SumOfFilesBelow(m_live, folder)) << folder;
        }
        ASSERT_TRUE(reader.CloseDb().IsSuccess());
    }

    Utils::FakeClock m_clock{1700000000};
    IdxTest::IndexHome m_home{"killed-incremental"};
    IdxTest::ActionLogJob m_full;
    IdxTest::ActionLogJob m_incremental;
    std::map<std::string, uint64_t> m_live;  // every live file and its size
};

// A log that fails after one of its changes leaves none of them: played again whole, each change is
// counted once.
TEST_F(IncrementalJobTest, ALogFailedAfterAChangeIsPlayedAgainAndEveryFolderHoldsTheSizeOfItsLiveFiles) {
    g_failSecondLog = true;
    const KeskError failed = RunJob(m_incremental);
    const bool secondLogBegun = !g_failSecondLog;
    g_failSecondLog = false;
    g_commandsBeforeFailure = -1;
    ASSERT_TRUE(secondLogBegun && failed.IsError()) << "the second log did not fail: " << failed.AsString();
    // The failed log fails its job in this process: the job is run again as after a restart.
    IdxCTreeDbManager::Instance()->Reset();
    const KeskError err = RunJob(m_incremental);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ExpectEveryFolderTheSizeOfTheLiveFilesBelowIt();
}

// An incremental killed at each place: once the next run completes it, every folder holds the size
// of the live files below it, whichever road the commit took to its sizes.
class KilledIncrementalTest : public IncrementalJobTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledIncrementalTest, TheNextRunLeavesEveryFolderTheSizeOfTheLiveFilesBelowIt) {
    ASSERT_NO_FATAL_FAILURE(KillThenRunAgain(GetParam().point, m_incremental));
    ExpectEveryFolderTheSizeOfTheLiveFilesBelowIt();
}

const KillCase kIncrementalKillCases[] = {
    {"AfterTheJobCommitFile", KillPoint::kAfterTheJobCommitFile},
    {"InTheFirstLog", KillPoint::kFirstLogAfterItsViewIsListed},
    {"BetweenTwoLogs", KillPoint::kBetweenTwoLogs},
    {"BetweenTheLastLogAndTheCommit", KillPoint::kBeforeTheCommit},
    {"InTheMiddleOfTheCommit", KillPoint::kInTheCommit},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledIncrementalTest, ::testing::ValuesIn(kIncrementalKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
