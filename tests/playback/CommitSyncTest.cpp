// A job's commit writes the index in one unit of work: the number of times the index file is
// synced to disk while a job commits stays the same whether the job holds 600 items or 6,000. The
// syncs are counted by an SQLite file-system shim that forwards every call to the default one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>

#include "core/IdxUnixFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/PlayedJobCommit.h"
#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"

using namespace I2;

namespace {

// ---- The counting shim: files opened through it count their syncs.

std::atomic<int> g_syncs{0};
sqlite3_vfs* g_defaultVfs = nullptr;
sqlite3_vfs g_countingVfs;
sqlite3_io_methods g_countingMethods;

struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;  // follows this struct in the same allocation
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<CountingFile*>(file)->real; }

int CountingClose(sqlite3_file* f) {
    int rc = Real(f)->pMethods ? Real(f)->pMethods->xClose(Real(f)) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}
int CountingRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); }
int CountingWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int CountingTruncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
int CountingSync(sqlite3_file* f, int flags) {
    ++g_syncs;
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int CountingFileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int CountingLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int CountingUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CountingCheckReserved(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int CountingFileControl(sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); }
int CountingSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int CountingDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int CountingShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return Real(f)->pMethods->xShmMap(Real(f), i, s, e, p);
}
int CountingShmLock(sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); }
void CountingShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int CountingShmUnmap(sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); }
int CountingFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); }
int CountingUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

int CountingOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counting = reinterpret_cast<CountingFile*>(file);
    counting->real = reinterpret_cast<sqlite3_file*>(counting + 1);
    int rc = g_defaultVfs->xOpen(g_defaultVfs, name, counting->real, flags, outFlags);
    // The shim offers what the real file offers, up to the version it forwards.
    file->pMethods = counting->real->pMethods != nullptr ? &g_countingMethods : nullptr;
    return rc;
}

// Makes the shim the default file system of SQLite, for every connection opened from now on.
void InstallCountingVfs() {
    if (g_defaultVfs != nullptr) return;
    g_defaultVfs = sqlite3_vfs_find(nullptr);
    g_countingVfs = *g_defaultVfs;
    g_countingVfs.zName = "sync-counting";
    g_countingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_defaultVfs->szOsFile;
    g_countingVfs.xOpen = CountingOpen;
    g_countingMethods = sqlite3_io_methods{3,
                                           CountingClose,
                                           CountingRead,
                                           CountingWrite,
                                           CountingTruncate,
                                           CountingSync,
                                           CountingFileSize,
                                           CountingLock,
                                           CountingUnlock,
                                           CountingCheckReserved,
                                           CountingFileControl,
                                           CountingSectorSize,
                                           CountingDevice,
                                           CountingShmMap,
                                           CountingShmLock,
                                           CountingShmBarrier,
                                           CountingShmUnmap,
                                           CountingFetch,
                                           CountingUnfetch};
    ASSERT_EQ(sqlite3_vfs_register(&g_countingVfs, 1), SQLITE_OK);
}

// ---- Jobs of two sizes, played and then committed.

constexpr uint64_t kJobId = 9;
constexpr uint32_t kBackupType = 0x2;

class CommitSyncTest : public ::testing::Test {
protected:
    void SetUp() override { InstallCountingVfs(); }
    void TearDown() override { m_home.reset(); }

    // Plays a job of fileCount files in a fresh index home and returns the syncs of its commit.
    int SyncsOfTheCommitOfAJobOf(uint32_t fileCount) {
        m_home.reset();
        m_home.emplace("commit-sync");
        {
            IdxUnixFSApp creator;
            EXPECT_TRUE(creator.CreateDb("bs1", "db1").IsSuccess());
            EXPECT_TRUE(creator.CloseDb().IsSuccess());
        }
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home->file("logs");
        spec.stream.jobId = kJobId;
        spec.stream.backupType = kBackupType;
        spec.stream.dbGroup = "bs1";
        spec.stream.dbName = "db1";
        spec.stream.streamId = "1";
        spec.fileCount = fileCount;
        spec.filesPerFolder = 20;
        spec.commandsPerLog = 1000;
        spec.commandsPerBatch = 100;
        IdxTest::ActionLogJob job;
        EXPECT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
        Indexing::StreamInfo stream(job.streamInfo);
        for (const std::string& log : job.logPaths) {
            IdxUnixFSApp app;
            ActionLogPlaybackDriver driver(app);
            uint32_t handled = 0;
            const KeskError err = driver.PlayActionLog(log, 0, handled, &stream);
            EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        }

        IdxUnixFSApp app;
        const int before = g_syncs.load();
        const KeskError err = ProcessJobCommitFile(app, &stream, job.jobCommitPath);
        const int syncs = g_syncs.load() - before;
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();

        // The commit did its work: every file is in the index.
        IdxUnixFSApp reader;
        EXPECT_TRUE(reader.OpenDb(db_params_t("bs1", "db1"), DBMODE_READ).IsSuccess());
        FSView* view = nullptr;
        EXPECT_TRUE(reader.OpenFsView("default", "1", view).IsSuccess());
        if (view != nullptr) {
            EXPECT_NE(view->PathExists(job.filePaths.front()), 0u);
            EXPECT_NE(view->PathExists(job.filePaths.back()), 0u);
        }
        (void)reader.CloseDb();
        return syncs;
    }

    std::optional<IdxTest::IndexHome> m_home;
};

TEST_F(CommitSyncTest, TheCommitOfAJobSyncsTheIndexAsOftenForSixThousandItemsAsForSixHundred) {
    const int small = SyncsOfTheCommitOfAJobOf(600);
    const int large = SyncsOfTheCommitOfAJobOf(6000);
    EXPECT_GT(small, 0);  // the shim sees the commit
    // One unit syncs its log once; a larger unit may also fill the log enough for one checkpoint,
    // which syncs the log and the file once each.
    EXPECT_LE(large, small + 2) << "600 items: " << small << " syncs, 6000 items: " << large;
}

}  // namespace
