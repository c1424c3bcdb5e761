// A transaction's commit is synced to the disk unless it is replayable; a replayable one leaves the
// connection's later commits synced again, and a synced commit after replayable ones syncs them too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>

#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::OpenedView;
using IdxTest::TempDir;

// A file system that counts the syncs of every file opened through it, over the system's own.
struct CountedFile {
    // SQLite hands back only a pointer to this member, and Real casts it to the whole header, so
    // base must stay the first member.
    sqlite3_file base;
    // Held in each file because Open fills it from the methods of the very file it opened, whose
    // iVersion decides which entries are wrapped.
    sqlite3_io_methods methods;
    sqlite3_file* real;  // follows this header in the same block
};

// One count for every file and connection opened through the wrapper. It is never reset, so a test
// compares the value before and after a step.
std::atomic<int> g_syncs{0};
sqlite3_vfs* g_system = nullptr;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file)->real; }

// Counts the request before passing it on, whether or not the real sync succeeds. Both arguments
// reach the system's method unchanged, so the data is still synced as usual.
int Sync(sqlite3_file* file, int flags) {
    ++g_syncs;
    return Real(file)->pMethods->xSync(Real(file), flags);
}

// SQLite allocates szOsFile bytes for file. The constructor of CountedSyncs sets that to this
// header plus the system's own size, which leaves room for the real file right behind the header.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counted = reinterpret_cast<CountedFile*>(file);
    counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
    // SQLite calls xClose after a failed open only when pMethods is set, so it stays null until
    // the wrapper can answer calls.
    counted->base.pMethods = nullptr;
    const int rc = g_system->xOpen(g_system, name, counted->real, flags, outFlags);
    if (rc != SQLITE_OK || counted->real->pMethods == nullptr) return rc;
    // Every call but the sync passes straight to the system's file.
    const sqlite3_io_methods& real = *counted->real->pMethods;
    sqlite3_io_methods& own = counted->methods;
    // The copy carries iVersion over, so SQLite sees the same abilities as the real file. Each
    // method is then replaced, since the system's functions expect their own file structure and
    // would misread this header.
    own = real;
    own.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
    own.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), b, n, at); };
    own.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
        return Real(f)->pMethods->xWrite(Real(f), b, n, at);
    };
    own.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); };
    own.xSync = Sync;
    own.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); };
    own.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    own.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    own.xCheckReservedLock = [](sqlite3_file* f, int* o) { return Real(f)->pMethods->xCheckReservedLock(Real(f), o); };
    own.xFileControl = [](sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); };
    own.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    own.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
    // The shared-memory methods came with version 2 of the table, and a write-ahead log shared
    // between connections needs them. A version 1 table does not offer them, so they are wrapped
    // only when present.
    if (real.iVersion >= 2) {
        own.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** at) {
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, at);
        };
        own.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
        };
        own.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
        own.xShmUnmap = [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); };
    }
    if (real.iVersion >= 3) {
        own.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
            return Real(f)->pMethods->xFetch(Real(f), at, n, p);
        };
        own.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); };
    }
    // Set last, once the table is complete. It points into the file's own block, so it is valid as
    // long as the file is.
    counted->base.pMethods = &own;
    return rc;
}

// Made the default while it lives, so that the index's connections opened meanwhile count; they keep
// it after (it is never freed), as an idle connection may.
class CountedSyncs {
public:
    CountedSyncs() {
        // Static because SQLite keeps the pointer it is given, and connections may use it after
        // this object is gone. It is filled on the first construction only; later ones register
        // the same object again.
        static sqlite3_vfs vfs;
        if (g_system == nullptr) {
            g_system = sqlite3_vfs_find(nullptr);
            vfs = *g_system;
            vfs.zName = "counted_syncs";
            vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + g_system->szOsFile;
            vfs.xOpen = Open;
        }
        m_vfs = &vfs;
        // The 1 makes it the default, which is what a connection opened without naming a file
        // system gets. The destructor gives that place back to the system's.
        EXPECT_EQ(sqlite3_vfs_register(m_vfs, 1), SQLITE_OK);
    }
    ~CountedSyncs() {
        (void)sqlite3_vfs_unregister(m_vfs);
        (void)sqlite3_vfs_register(g_system, 1);
    }
    CountedSyncs(const CountedSyncs&) = delete;
    CountedSyncs& operator=(const CountedSyncs&) = delete;

private:
    sqlite3_vfs* m_vfs = nullptr;
};

// The setting belongs to a connection, so it is asked of the store's own handle. A failure gives
// -1, which equals neither level below and so fails the comparison.
int SyncLevel(IndexStore& store) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(store.Handle(), "PRAGMA synchronous", -1, &stmt, nullptr) != SQLITE_OK) return -1;
    const int level = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return level;
}

// SQLite's numbers for the setting. With a write-ahead log, level 1 leaves a commit unsynced until
// a checkpoint, while level 2 syncs the log at each commit.
constexpr int kNormal = 1;
constexpr int kFull = 2;

struct DurabilityCase {
    const char* name;
    CommitDurability outer;
    std::optional<CommitDurability> nested;  // a unit inside the outer one
    bool commits;                            // else the outer unit is left unended
    int levelInside;                         // what SQLite syncs the unit's commit by
    bool syncedAtItsEnd;
};

class CommitDurabilityTest : public ::testing::TestWithParam<DurabilityCase> {};

// The outermost unit decides. ReplayableInsideSynced expects level 2 and a sync,
// SyncedInsideReplayable level 1 and none, so a nested unit's own durability changes nothing.
const DurabilityCase kDurabilityCases[] = {
    {"Synced", CommitDurability::kSynced, std::nullopt, true, kFull, true},
    {"Replayable", CommitDurability::kReplayable, std::nullopt, true, kNormal, false},
    {"ReplayableRolledBack", CommitDurability::kReplayable, std::nullopt, false, kNormal, false},
    {"ReplayableInsideSynced", CommitDurability::kSynced, CommitDurability::kReplayable, true, kFull, true},
    {"SyncedInsideReplayable", CommitDurability::kReplayable, CommitDurability::kSynced, true, kNormal, false},
};

TEST_P(CommitDurabilityTest, AUnitSyncsByItsOwnDurabilityAndLeavesTheNextCommitSynced) {
    const DurabilityCase& durabilityCase = GetParam();
    // Must come before the database is opened, or its connection would use the system's files
    // directly and no sync would be counted. Being declared first, it is also destroyed last.
    CountedSyncs counted;
    TempDir dir;
    OpenDatabase db(dir.Path());
    IndexStore& store = db.Store();
    ASSERT_EQ(SyncLevel(store), kFull);
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin(durabilityCase.outer).IsSuccess());
        AddItem(*db.views[0], "/first", false);
        if (durabilityCase.nested) {
            IndexTransaction inner(db.common.GetStoreShared());
            ASSERT_TRUE(inner.Begin(*durabilityCase.nested).IsSuccess());
            AddItem(*db.views[0], "/inner", false);
            ASSERT_TRUE(inner.Commit().IsSuccess());
        }
        // Read after the nested unit has committed, so a level that unit changed and left behind
        // would show here.
        EXPECT_EQ(SyncLevel(store), durabilityCase.levelInside);
        // Taken after the writes, so that only syncs made by the commit itself are compared.
        const int before = g_syncs.load();
        if (durabilityCase.commits) {
            ASSERT_TRUE(unit.Commit().IsSuccess());
            EXPECT_EQ(g_syncs.load() > before, durabilityCase.syncedAtItsEnd);
        }
    }
    // The unit is gone by now, committed or left unended, and the level must be back at 2 either
    // way.
    EXPECT_EQ(SyncLevel(store), kFull);

    // The next unit of the default kind syncs, whatever the one before was.
    const int before = g_syncs.load();
    IndexTransaction next(db.common.GetStoreShared());
    ASSERT_TRUE(next.Begin().IsSuccess());
    AddItem(*db.views[0], "/second", false);
    ASSERT_TRUE(next.Commit().IsSuccess());
    EXPECT_GT(g_syncs.load(), before);

    OpenedView reader(dir.Path());
    // In ReplayableRolledBack the unit went out of scope without a commit, so /first must be
    // absent. In the other cases it must be there.
    EXPECT_EQ(reader.view.PathExists("/first") != 0, durabilityCase.commits);
    EXPECT_NE(reader.view.PathExists("/second"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Units, CommitDurabilityTest, ::testing::ValuesIn(kDurabilityCases),
                         [](const ::testing::TestParamInfo<DurabilityCase>& info) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace I2
