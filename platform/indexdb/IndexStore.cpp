#include "indexdb/IndexStore.h"
#include "base/Mutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "base/KeskPath.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/IndexStoreInternal.h"
#include "indexdb/NamePattern.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/PageChecksums.h"
#include "indexdb/PendingJobWork.h"
#include "indexdb/SortedRowBatch.h"
#include "indexdb/SqlitePageMemory.h"
#include "indexdb/UnlockedReaders.h"
#include "indexdb/VersionRowGuids.h"
#include "indexdb/WalCheckpointer.h"
#include "indexdb/WalRestartGuard.h"

namespace I2 {

namespace {

// Waits for another connection's lock of the file in steps of a millisecond, up to the busy
// timeout. SQLite's own wait lengthens its sleeps to 100 ms once a wait is long: a writer that
// waited through a long transaction of another connection, such as a job-commit file processed
// while a log plays, began up to 100 ms after that transaction ended, and a job whose last log
// found no job-commit information yet committed only then.
int WaitForLock(void*, int triesBefore) {
    constexpr int kStepMs = 1;
    if (triesBefore >= IndexStore::kBusyTimeoutMs / kStepMs) return 0;  // busy: give up
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    return 1;
}

// Runs after each commit in WAL mode, in place of SQLite's own automatic checkpoint, with the
// log's length in frames. Without a checkpointer it copies as SQLite would have. Past the bound
// it waits out a copy under way on the checkpointer's connection (a second copy is refused while
// one runs) and copies the rest, so that the next write transaction begins with the whole log
// copied and restarts it. A copy kept from part of the log by a reader's snapshot still returns:
// the next commit tries again, as SQLite's own would. What the copy returns is dropped: a failed
// copy leaves the log as it was, and the commit stands.
int CopyLongLog(void* store, sqlite3* db, const char* schema, int frames) {
    if (frames < WalCheckpointer::kWriterCopiesAtFrames) return SQLITE_OK;
    const bool copiedBeside = WalCheckpointer::CopiesFor(static_cast<const IndexStore*>(store)->GetDbDir());
    if (copiedBeside && frames < WalCheckpointer::kWriterCopiesBesideAtFrames) return SQLITE_OK;
    constexpr int kStepMs = 1;
    for (int tries = 0;; ++tries) {
        const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_BUSY || !copiedBeside || tries >= IndexStore::kBusyTimeoutMs / kStepMs) break;
        // A reader of the file without locks holds copies off until it is done, not for a moment:
        // the writer goes on, and a later commit copies.
        if (UnlockedReaders::Present(static_cast<const IndexStore*>(store)->GetDbDir())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    return SQLITE_OK;
}

const char* const kCatalogSchema =
    "CREATE TABLE IF NOT EXISTS view_catalog ("
    " number INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, type INTEGER NOT NULL,"
    " version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS played_logs (log_key TEXT PRIMARY KEY, played INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS kept_state (key TEXT PRIMARY KEY, body BLOB NOT NULL) WITHOUT ROWID;";

// SQLite counts every allocation of the process under one global mutex unless told not to; no
// caller here reads those counts or sets a heap limit, and the count cost a playback about a
// twentieth of its inserts (a lock and an unlock per allocation). Its memory comes from an allocator
// that keeps a closed connection's cache pages for the next (SqlitePageMemory.h). Both can be set
// only before SQLite starts: if anything in the process started it first, they stay as they were,
// which is only slower. The guard against the log's restart race comes after them, since it starts
// SQLite; without it (a file system layer too old to wrap), a checkpointer beside a writer runs
// the race's small risk, as it did before the guard. The page checksums go over the guard; without
// them (a layer too old to wrap), new files are made without checksums and nothing is checked.
void SetUpSqlite() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)SqlitePageMemory::Install(kPageBytes, kUsualCacheKiB << 10);
        (void)WalRestartGuard::Install();
        (void)PageChecksums::Install();
    });
}

}  // namespace

IndexStore::~IndexStore() {
    ResetStepping();
    for (auto& entry : m_statements) sqlite3_finalize(entry.second);
    for (auto& entry : m_givenBack) sqlite3_finalize(entry.second);
    if (m_db != nullptr) {
        // The close of a file's last connection removes its write-ahead log and shared memory by
        // their names. Once the file is no longer the index at its path (moved away, removed, put
        // in another's place), those names are another index's, whose log may hold commits not yet
        // copied in: its own log is then kept, and the other's left alone.
        if (m_identityKnown && !AtItsPath()) {
            int persist = 1;
            (void)sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
            // Nor is the other's log copied into this file: the copy would mark its frames as
            // copied in the shared memory both files now share, and the other index would drop them.
            (void)sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        // A transaction left open by a failed caller is rolled back by closing.
        const bool undone = m_inTransaction && ChangeCount() != m_changesAtBegin;
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        if (undone) TellWatchers();
    }
}

KeskError IndexStore::OpenNew(const std::string& dbDir, bool create, std::unique_ptr<IndexStore>& out,
                              const Birth& birth) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string file = (fs::path(dbDir) / kFileName).string();
    if (create) {
        fs::create_directories(dbDir, ec);
        if (ec) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to create database directory [%s]: %s",
                                           dbDir.c_str(), ec.message().c_str());
        }
        if (!fs::exists(file, ec)) {
            KeskError err = MakeFile(dbDir, file, birth);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    } else if (!fs::exists(file, ec)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Index store [%s] does not exist", file.c_str());
    }
    KeskError err = Connect(dbDir, file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            kPageSize + kConnectionSettings + kUsualReads, out);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IndexStore::OpenNewReader(const std::string& dbDir, std::unique_ptr<IndexStore>& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string file = (fs::path(dbDir) / kFileName).string();
    if (!fs::exists(file, ec)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Index store [%s] does not exist", file.c_str());
    }
    // The lock comes first, so that a writer that opens the file after the look below holds its
    // copies off; a folder that cannot be locked (a file system without locks) cannot have a
    // writer either, when it cannot be written.
    UnlockedReaders::Hold hold;
    const bool held = hold.Take(dbDir);
    // A log beside the file is a writer's, or what one left: the reader reads through it, taking
    // SQLite's locks as every connection does, and never writes the file nor the log. Without
    // one, no connection has the file open, and it is read alone (see UnlockedReaders.h).
    const bool logBeside = LogBeside(dbDir);
    const bool alone = !logBeside && (held || ::access(dbDir.c_str(), W_OK) != 0);
    std::string uri = "file:" + KeskPath::AsUriPath(file) + "?mode=ro";
    if (alone) uri += "&immutable=1";
    KeskError err = Connect(dbDir, uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, kUsualReads, out);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (alone) {
        out->m_readsAlone = std::move(hold);
        out->m_alone = true;
    }
    return KeskError();
}

namespace {

// An index file ends with a whole page: one cut inside its last page (a copy or a disk that stopped
// short) would have SQLite read the missing bytes as zeros, and a page read so as one that holds
// nothing. Only a log with frames in it may hold the file's last pages (a copy of them into the
// file that a crash stopped): the file is taken as it is then, and the log's frames are read first.
KeskError CheckWholePages(IndexStore& store, const std::string& dbDir) {
    const std::string file = dbDir + "/" + IndexStore::kFileName;
    struct stat status;
    struct stat log;
    if (::stat(file.c_str(), &status) != 0) return KeskError();  // the open found it: gone since, not cut
    if (::stat((file + "-wal").c_str(), &log) == 0 && log.st_size > 0) return KeskError();
    int64_t pageBytes = 0;
    KeskError err = store.QueryInt("PRAGMA page_size", {}, pageBytes);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (pageBytes <= 0 || status.st_size % pageBytes == 0) return KeskError();
    return DamagedIndexError(IDX_HERE, dbDir,
                             "the file ends inside its page [" + std::to_string(status.st_size / pageBytes + 1) + "]");
}

}  // namespace

KeskError IndexStore::Connect(const std::string& dbDir, const std::string& file, int flags,
                              const std::string& settings, std::unique_ptr<IndexStore>& out) {
    SetUpSqlite();
    std::unique_ptr<IndexStore> store(new IndexStore());
    store->m_dbDir = dbDir;
    store->m_normalDir = NormalDir(dbDir);
    // The file opened is the one found at the path before and after the open: the connection holds
    // it open from then on.
    FileIdentity before;
    const bool existed = IdentityOf(dbDir, before);
    if (sqlite3_open_v2(file.c_str(), &store->m_db, flags, nullptr) != SQLITE_OK) {
        KeskError err = store->SqlError(IDX_HERE, "open");
        return err;
    }
    sqlite3_extended_result_codes(store->m_db, 1);
    const bool readOnly = (flags & SQLITE_OPEN_READONLY) != 0;
    // A reader that closes the file's last connection leaves the log to the writer that made it.
    if (readOnly) (void)sqlite3_db_config(store->m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (RegisterNamePatternFunction(store->m_db) != SQLITE_OK || SortedRowBatch::Register(store->m_db) != SQLITE_OK ||
        RegisterNodeGuidFunction(store->m_db) != SQLITE_OK || RegisterVersionGuidFunction(store->m_db) != SQLITE_OK ||
        CTreeTableBase::RegisterRowVisit(store->m_db) != SQLITE_OK)
        return store->SqlError(IDX_HERE, "register functions");
    sqlite3_busy_handler(store->m_db, &WaitForLock, nullptr);
    sqlite3_wal_hook(store->m_db, &CopyLongLog, store.get());
    KeskError err = store->Execute(settings);
    // A file being made reserves room for its pages' checksums before its first table fixes its
    // page layout.
    if (err.IsSuccess() && (flags & SQLITE_OPEN_CREATE) != 0 &&
        PageChecksums::SetForNewFile(store->m_db) != SQLITE_OK) {
        err = store->SqlError(IDX_HERE, "reserve room for page checksums");
    }
    if (err.IsSuccess() && existed && (flags & SQLITE_OPEN_CREATE) == 0) err = CheckWholePages(*store, dbDir);
    if (err.IsSuccess() && !readOnly) err = store->Execute(kCatalogSchema);
    if (err.IsError()) return err.Push(IDX_HERE);
    FileIdentity after;
    store->m_identityKnown = existed && IdentityOf(dbDir, after) && after == before;
    store->m_identity = before;
    out = std::move(store);
    return KeskError();
}

std::string IndexStore::NormalDir(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path path = fs::path(dir).lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path.string();
}

bool IndexStore::IdentityOf(const std::string& dbDir, FileIdentity& identity) {
    struct stat status;
    if (::stat((dbDir + "/" + kFileName).c_str(), &status) != 0) return false;
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    return true;
}

namespace {

// Whether name is a file a creation left behind (see kBirthNameInfix) in a process that has ended.
bool IsLeftBirth(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0) return false;
    return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes what a cut-short creation of file may have left: its unlinked new files, and a
// write-ahead log or shared-memory file without their index, which SQLite would read into a new
// file of the same name as if they were its own.
void RemoveLeftBirths(const std::string& dbDir, const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(file + "-wal", ec);
    fs::remove(file + "-shm", ec);
    const std::string prefix = std::string(IndexStore::kFileName) + kBirthNameInfix;
    for (const fs::directory_entry& entry : fs::directory_iterator(dbDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (IsLeftBirth(name, prefix)) fs::remove(entry.path(), ec);
    }
}

// Gives from the name to as well, never over a file named to: 0, or the system's error number
// (EEXIST when to exists).
int LinkAnew(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    const int error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
    // A file system without hard links takes a rename instead; the caller checked that to was free,
    // and the creators of this process take turns.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

KeskError IndexStore::MakeFile(const std::string& dbDir, const std::string& file, const Birth& birth) {
    // Creators in this process take turns, so none removes what another is making; across processes
    // a database is made by the one that holds its tree.
    static Mutex making;
    static std::atomic<uint64_t> serials{0};
    MutexLock lock(making);
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return KeskError();  // made while this creator waited
    RemoveLeftBirths(dbDir, file);

    const std::string newFile =
        file + kBirthNameInfix + std::to_string(::getpid()) + "." + std::to_string(++serials);
    std::unique_ptr<IndexStore> connected;
    KeskError err = Connect(dbDir, newFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            kPageSize + kBirthSettings, connected);
    std::shared_ptr<IndexStore> born(std::move(connected));
    if (err.IsSuccess()) err = born->Begin();
    if (err.IsSuccess()) err = PendingJobWork::MakeTable(*born);
    if (err.IsSuccess() && birth) err = birth(born);
    if (err.IsSuccess()) err = born->Commit();
    // The header says WAL from the start, so the index's first connection finds its journal mode set.
    if (err.IsSuccess()) err = born->Execute("PRAGMA journal_mode=WAL");
    if (err.IsSuccess() && born.use_count() != 1) {
        // Left open, the connection would share the file's locks with the index's own connections
        // under another name for the write-ahead log.
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "A new index store of [%s] is still in use", dbDir.c_str());
    }
    born.reset();
    KeskFile made;
    if (err.IsSuccess()) err = made.Open(newFile, O_RDONLY, 0);
    if (err.IsSuccess()) err = made.Sync();
    // A link, unlike a rename, never replaces an index another process made in the meantime.
    const int linked = err.IsSuccess() ? LinkAnew(newFile, file) : 0;
    if (linked != 0 && linked != EEXIST) {
        err = FXErrorUtil::ErrorSystem(IDX_HERE, linked, "Failed to link [%s] as [%s]", newFile.c_str(), file.c_str());
    }
    std::filesystem::remove(newFile, ec);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeskDirectory::Sync(dbDir);  // the link lasts before anything is written through it
    return KeskError();
}

}  // namespace I2
