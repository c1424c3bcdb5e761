// A process killed (SIGKILL) while it plays or commits a backup job, at each place that matters: the
// next run of the same job completes it, the index file checks sound, and every item of the job is
// in the index with exactly one version. The kill lands in a forked child at a fixed point of the
// real playback road, reached through the application's own overridable steps.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "support/PlaybackFixture.h"
#include "playback/PlayedJobCommit.h"
#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"

using namespace I2;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
const char* kViewKey = "default*1";

enum class KillPoint {
    kFirstLogAfterItsViewIsListed,  // the first log's view is made and listed, the log not committed
    kBetweenTwoLogs,                // the first log committed, the second not begun
    kBeforeTheCommit,               // every log committed, the job's commit not begun
    kInTheCommit,                   // the commit's index work done, the image not yet ended
};

KillPoint g_killPoint = KillPoint::kBetweenTwoLogs;
bool g_armed = false;  // set in the child only

[[noreturn]] void DieHere() {
    raise(SIGKILL);
    _exit(99);  // not reached
}

// The real application, killed at g_killPoint when armed.
class KillingApp : public IdxUnixFSApp {
public:
    KeskError PlayCommand(databrowse::DatabaseInfo& info, unsigned int imageId, Indexing::IdxCommand* command,
                          PlayBackDebugInfo& counters, const char* name) override {
        KeskError err = IdxUnixFSApp::PlayCommand(info, imageId, command, counters, name);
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

struct KillCase {
    const char* name;
    KillPoint point;
};

void PrintTo(const KillCase& killCase, std::ostream* out) { *out << killCase.name; }

class KilledJobTest : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        {
            KillingApp creator;
            ASSERT_TRUE(creator.CreateDb(kGroup, kDbName).IsSuccess());
            ASSERT_TRUE(creator.CloseDb().IsSuccess());
        }
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home.file("logs");
        spec.stream.jobId = 11;
        spec.stream.backupType = 0x2;
        spec.stream.dbGroup = kGroup;
        spec.stream.dbName = kDbName;
        spec.stream.streamId = "1";
        spec.fileCount = 40;
        spec.commandsPerLog = 12;
        spec.commandsPerBatch = 4;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, m_job).IsSuccess());
        ASSERT_GE(m_job.logPaths.size(), 3u);
        m_stream = Indexing::StreamInfo(m_job.streamInfo);
        // The child starts as a restarted process would: no job, no open database.
        IdxCTreeDbManager::Instance()->Reset();
    }

    // The job's commit file, then its logs, each handed over on its own as the workers do; the last
    // log commits the job. Returns the first error.
    KeskError RunJob() {
        {
            KillingApp app;
            KeskError err = ProcessJobCommitFile(app, &m_stream, m_job.jobCommitPath);
            if (err.IsError()) return err;
        }
        for (size_t i = 0; i < m_job.logPaths.size(); ++i) {
            if (g_armed && g_killPoint == KillPoint::kBetweenTwoLogs && i == 1) DieHere();
            KillingApp app;
            ActionLogPlaybackDriver driver(app);
            uint32_t handled = 0;
            KeskError err = driver.PlayActionLog(m_job.logPaths[i], 0, handled, &m_stream);
            if (err.IsError()) return err;
        }
        return KeskError();
    }

    IdxTest::IndexHome m_home{"killed-job"};
    IdxTest::ActionLogJob m_job;
    Indexing::StreamInfo m_stream;
};

const KillCase kKillCases[] = {
    {"InTheFirstLogOfANewDatabaseAfterItsViewIsListed", KillPoint::kFirstLogAfterItsViewIsListed},
    {"BetweenTwoLogs", KillPoint::kBetweenTwoLogs},
    {"BetweenTheLastLogAndTheCommit", KillPoint::kBeforeTheCommit},
    {"InTheMiddleOfTheCommit", KillPoint::kInTheCommit},
};

TEST_P(KilledJobTest, TheNextRunCompletesTheJobWithASoundIndexAndEveryItemOnce) {
    g_killPoint = GetParam().point;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_armed = true;
        (void)RunJob();
        _exit(0);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;

    // The restart: the process knows no job and no open database.
    IdxCTreeDbManager::Instance()->Reset();
    const KeskError err = RunJob();
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();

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
    uint64_t items = 0;
    for (const auto* paths : {&m_job.folderPaths, &m_job.filePaths}) {
        for (const std::string& path : *paths) EXPECT_EQ(IdxTest::VersionsOf(*view, path), 1u) << path;
        items += paths->size();
    }
    EXPECT_EQ(view->GetNumVersions(), items + 1) << "versions beyond the job's items and the view's root";
    ASSERT_TRUE(reader.CloseDb().IsSuccess());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledJobTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
