#include "indexdb/WalRestartGuard.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"
#include "indexdb/ForwardingVfs.h"
#include "indexdb/UnlockedReaders.h"

namespace I2 {
namespace WalRestartGuard {

namespace {

// The shared-memory index's lock slots, as SQLite's log uses them: the checkpoint lock, and the read
// marks 1 to 4, all of which a writer takes at once to restart the log.
constexpr int kCheckpointSlot = 1;
constexpr int kFirstRestartSlot = 4;
constexpr int kSlots = SQLITE_SHM_NLOCK;

// A connection's file as SQLite sees it: ours first, the file of the layer below right after.
struct GuardedFile {
    sqlite3_file base;
    // The first region of the shared-memory index this connection maps: the same address for every
    // connection of the process that shares it, so it names that index across connections.
    const void* sharedIndex;
    // The path of a database file, which SQLite keeps unchanged until the file's close; null for
    // the other files.
    const char* databaseName;
};

sqlite3_file* Below(sqlite3_file* file) { return BelowFile<GuardedFile>(file); }
GuardedFile* Guarded(sqlite3_file* file) { return reinterpret_cast<GuardedFile*>(file); }

// Who holds the two watched locks of one shared-memory index, by file.
struct Holders {
    const sqlite3_file* checkpoint = nullptr;
    const sqlite3_file* restart = nullptr;
};

Mutex g_mutex;
std::unordered_map<const void*, Holders>* g_holders PT_GUARDED_BY(g_mutex) = nullptr;  // never destroyed
sqlite3_vfs* g_below = nullptr;                                 // set once by Install
sqlite3_vfs g_vfs;

bool CoversCheckpoint(int offset, int n) { return offset <= kCheckpointSlot && kCheckpointSlot < offset + n; }
bool CoversRestart(int offset, int n) { return offset <= kFirstRestartSlot && offset + n >= kSlots; }
bool TouchesRestart(int offset, int n) { return offset < kSlots && kFirstRestartSlot < offset + n; }

int ShmMap(sqlite3_file* file, int region, int regionBytes, int extend, void volatile** mapped) {
    sqlite3_file* below = Below(file);
    if (below->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    const int rc = below->pMethods->xShmMap(below, region, regionBytes, extend, mapped);
    if (rc == SQLITE_OK && region == 0 && *mapped != nullptr) {
        Guarded(file)->sharedIndex = const_cast<const void*>(*mapped);
    }
    return rc;
}

// Lets go of what file holds of the watched locks of its shared-memory index.
void Release(sqlite3_file* file, bool checkpoint, bool restart) {
    MutexLock lock(g_mutex);
    auto it = g_holders->find(Guarded(file)->sharedIndex);
    if (it == g_holders->end()) return;
    if (checkpoint && it->second.checkpoint == file) it->second.checkpoint = nullptr;
    if (restart && it->second.restart == file) it->second.restart = nullptr;
    if (it->second.checkpoint == nullptr && it->second.restart == nullptr) g_holders->erase(it);
}

// Whether a reader reads the database file of file without SQLite's locks (UnlockedReaders): a
// copy of the log into the file would change pages under it.
bool UnlockedReaderPresent(sqlite3_file* file) {
    const char* name = Guarded(file)->databaseName;
    if (name == nullptr) return false;
    const char* slash = std::strrchr(name, '/');
    const std::string folder = slash == nullptr ? std::string(".") : std::string(name, slash == name ? 1 : slash - name);
    return UnlockedReaders::Present(folder);
}

// The close of a file's last connection takes the file's exclusive lock before it copies the log in
// and removes it, and copies without the checkpoint lock then: refused, the log is left for the next
// connection, as when another connection still has the file open. A file without a shared-memory
// index is not in WAL mode (a sort's spill file): its locks are its own.
int Lock(sqlite3_file* file, int level) {
    if (level == SQLITE_LOCK_EXCLUSIVE && Guarded(file)->sharedIndex != nullptr && UnlockedReaderPresent(file)) {
        return SQLITE_BUSY;
    }
    sqlite3_file* below = Below(file);
    return below->pMethods->xLock(below, level);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* below = Below(file);
    if (below->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    const void* sharedIndex = Guarded(file)->sharedIndex;
    const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    // A copy takes the checkpoint lock alone; the recovery of the shared-memory index takes it with
    // the slots after it, and must go on: it reads the log, and writes nothing into the file.
    if (exclusive && (flags & SQLITE_SHM_LOCK) != 0 && offset == kCheckpointSlot && n == 1 &&
        UnlockedReaderPresent(file)) {
        return SQLITE_BUSY;
    }
    if (!exclusive || sharedIndex == nullptr) return below->pMethods->xShmLock(below, offset, n, flags);

    if ((flags & SQLITE_SHM_UNLOCK) != 0) {
        const int rc = below->pMethods->xShmLock(below, offset, n, flags);
        const bool checkpoint = CoversCheckpoint(offset, n);
        const bool restart = TouchesRestart(offset, n);
        if (checkpoint || restart) Release(file, checkpoint, restart);
        return rc;
    }
    const bool checkpoint = CoversCheckpoint(offset, n);
    const bool restart = CoversRestart(offset, n);
    if (!checkpoint && !restart) return below->pMethods->xShmLock(below, offset, n, flags);

    MutexLock lock(g_mutex);
    Holders& holders = (*g_holders)[sharedIndex];
    if (checkpoint && holders.restart != nullptr && holders.restart != file) return SQLITE_BUSY;
    if (restart && holders.checkpoint != nullptr && holders.checkpoint != file) return SQLITE_BUSY;
    const int rc = below->pMethods->xShmLock(below, offset, n, flags);
    if (rc == SQLITE_OK) {
        if (checkpoint) holders.checkpoint = file;
        if (restart) holders.restart = file;
    } else if (holders.checkpoint == nullptr && holders.restart == nullptr) {
        g_holders->erase(sharedIndex);
    }
    return rc;
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    sqlite3_file* below = Below(file);
    if (below->pMethods->iVersion < 2) return SQLITE_OK;
    // SQLite lets go of its locks before it unmaps; what it may not have let go of is let go here,
    // so that a later index mapped at the same address starts with nothing held.
    if (Guarded(file)->sharedIndex != nullptr) Release(file, true, true);
    Guarded(file)->sharedIndex = nullptr;
    return below->pMethods->xShmUnmap(below, deleteFlag);
}

// Every other method of the file is forwarded as it is.
const sqlite3_io_methods kMethods = [] {
    sqlite3_io_methods methods = ForwardingFileMethods<GuardedFile>();
    methods.xLock = Lock;
    methods.xShmMap = ShmMap;
    methods.xShmLock = ShmLock;
    methods.xShmUnmap = ShmUnmap;
    return methods;
}();

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    GuardedFile* guarded = Guarded(file);
    guarded->base.pMethods = nullptr;
    guarded->sharedIndex = nullptr;
    guarded->databaseName = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? name : nullptr;
    sqlite3_file* below = Below(file);
    below->pMethods = nullptr;
    const int rc = g_below->xOpen(g_below, name, below, flags, outFlags);
    // The layer below may want its close even after a failed open: it asks for it by its methods.
    if (below->pMethods != nullptr) guarded->base.pMethods = &kMethods;
    return rc;
}

bool InstallOnce() {
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    // Every call below is forwarded as it is; a layer older than the one these calls expect is left
    // unguarded rather than half served.
    if (below == nullptr || below->iVersion < 3) return false;
    g_below = below;
    g_holders = new std::unordered_map<const void*, Holders>();
    StartForwardingVfs(g_vfs, below, "idx-wal-restart-guard", static_cast<int>(sizeof(GuardedFile)));
    g_vfs.xOpen = Open;
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace

bool Install() {
    static const bool installed = InstallOnce();
    return installed;
}

}  // namespace WalRestartGuard
}  // namespace I2
