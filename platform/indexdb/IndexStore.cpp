#include "indexdb/IndexStore.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/NamePattern.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/PageChecksums.h"
#include "indexdb/PendingJobWork.h"
#include "indexdb/SortedRowBatch.h"
#include "indexdb/SqlitePageMemory.h"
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

// A page of 16 KB holds several version rows per leaf and keeps the trees shallow (measured 10-15%
// faster playback than 4 KB); it applies when the file is made.
constexpr size_t kPageBytes = 16384;
const std::string kPageSize = "PRAGMA page_size=" + std::to_string(kPageBytes) + ";";
const char* const kConnectionSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
// A file being made is not the index yet: nothing of it has to outlive a crash until it is synced
// whole and linked under the index's name, so it is written without a journal or syncs.
const char* const kBirthSettings = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;";
// The name a file being made has until it is linked: the index's name, the creating process and a
// serial, so that no two creators write one file and a kill's leftover is told by its process.
const char* const kBirthNameInfix = ".new.";
// A cache of 64 MB keeps a log's dirty pages in memory until its commit, instead of spilling and
// re-reading them mid-transaction. The file is read through a memory map (up to SQLite's own
// bound): a request opens its views on a fresh connection, whose empty cache would otherwise copy
// every page it reads out of the system's file cache into memory it allocates first (a find over a
// million names spent about half its time so). Writes still go through the file, and the WAL is
// read as before. A small read pays a little for it instead (faults on the map, and its unmapping
// at close).
constexpr size_t kUsualCacheKiB = 65536;
const std::string kUsualReads =
    "PRAGMA cache_size=-" + std::to_string(kUsualCacheKiB) + "; PRAGMA mmap_size=1099511627776;";
// A read of most of a large file, each page about once, goes faster without either: past a million
// items the faults on the map cost more than the copies (a find over 10 million names took three
// times the processor time through the map), and a cache that fills 64 MB of fresh memory buys
// nothing for pages read once (at a million items it cost a find more than the map saved). 8 MB
// still holds the trees' upper levels.
const char* const kOnePassReads = "PRAGMA mmap_size=0; PRAGMA cache_size=-8192;";
// The page cache an idle connection may keep.
constexpr int kIdleCacheBytes = 8 << 20;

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

// SQLite's answers that mean the file is damaged: a page that fails its checksum, a structure
// SQLite finds broken, a header that is not a database's.
bool MeansDamage(int extendedCode) {
    const int primary = extendedCode & 0xff;
    return extendedCode == SQLITE_IOERR_DATA || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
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
    if (err.IsSuccess()) err = store->Execute(kCatalogSchema);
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

// The idle connections of every index file, oldest first. A connection is taken out while a reader
// holds it, so no two readers share one. Connections are closed outside the lock: a close may
// checkpoint the write-ahead log.
class IndexStore::IdleConnections {
public:
    static IdleConnections& Instance() {
        // Never destroyed: a store let go of while the process ends still finds it.
        static IdleConnections* idle = new IdleConnections();
        return *idle;
    }

    // An idle connection kept for the role of the file now at <dbDir>/index.db, the one kept
    // last; the idle connections kept for that path whose file is no longer there are closed.
    std::unique_ptr<IndexStore> Take(const std::string& dbDir, KeptFor role) {
        FileIdentity identity;
        const bool found = IdentityOf(dbDir, identity);
        const std::string normal = NormalDir(dbDir);
        std::unique_ptr<IndexStore> taken;
        std::vector<std::unique_ptr<IndexStore>> stale;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = m_idle.size(); i-- > 0;) {
            if (m_idle[i]->m_normalDir != normal) continue;
            const bool sameFile = found && m_idle[i]->m_identity == identity;
            // The older ones of the file stay idle, and so do those of the other role.
            if (sameFile && (taken || m_idle[i]->m_keptFor != role)) continue;
            (sameFile ? taken : stale.emplace_back()) = std::move(m_idle[i]);
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return taken;
    }

    void Keep(std::unique_ptr<IndexStore> store) {
        std::vector<std::unique_ptr<IndexStore>> closed;
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string normal = store->m_normalDir;
        const KeptFor role = store->m_keptFor;
        const bool writers = role == KeptFor::kWriters;
        m_idle.push_back(std::move(store));
        // While the role and file are over their bound, the oldest of them goes; of writers', the
        // one whose last commit is the oldest, since the one let go of last may have only looked
        // beside the writer that played the logs. Then the oldest of the role while it is over its
        // bound in all.
        auto closeOver = [&](size_t bound, const std::string* file, bool byCommit) {
            auto counted = [&](const IndexStore& idle) {
                return idle.m_keptFor == role && (file == nullptr || idle.m_normalDir == *file);
            };
            size_t count = 0;
            for (const auto& idle : m_idle) count += counted(*idle) ? 1 : 0;
            for (; count > bound; --count) {
                size_t gone = m_idle.size();
                for (size_t i = 0; i < m_idle.size(); ++i) {
                    if (!counted(*m_idle[i])) continue;
                    if (gone == m_idle.size() || (byCommit && m_idle[i]->m_commitStamp < m_idle[gone]->m_commitStamp)) {
                        gone = i;
                    }
                    if (!byCommit) break;
                }
                closed.push_back(std::move(m_idle[gone]));
                m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(gone));
            }
        };
        closeOver(writers ? kIdleWritersPerFile : kIdlePerFile, &normal, writers);
        closeOver(writers ? kIdleWritersInAll : kIdleInAll, nullptr, false);
    }

    // Closes the idle connections kept for the path dbDir or of the file now there; every one
    // when dbDir is null.
    void Close(const std::string* dbDir) {
        FileIdentity identity;
        const bool found = dbDir != nullptr && IdentityOf(*dbDir, identity);
        const std::string normal = dbDir != nullptr ? NormalDir(*dbDir) : std::string();
        std::vector<std::unique_ptr<IndexStore>> closed;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = m_idle.size(); i-- > 0;) {
            const IndexStore& idle = *m_idle[i];
            if (dbDir != nullptr && idle.m_normalDir != normal && !(found && idle.m_identity == identity)) continue;
            closed.push_back(std::move(m_idle[i]));
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // The idle connections kept for role, of the path dbDir or of every path when it is null.
    size_t Count(const std::string* dbDir, KeptFor role) {
        const std::string normal = dbDir != nullptr ? NormalDir(*dbDir) : std::string();
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t count = 0;
        for (const auto& idle : m_idle) {
            count += idle->m_keptFor == role && (dbDir == nullptr || idle->m_normalDir == normal) ? 1 : 0;
        }
        return count;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<IndexStore>> m_idle;  // guarded by m_mutex; oldest first
};

KeskError IndexStore::Open(const std::string& dbDir, bool create, std::shared_ptr<IndexStore>& out,
                            const Birth& birth) {
    std::unique_ptr<IndexStore> store = IdleConnections::Instance().Take(dbDir, KeptFor::kWriters);
    if (store) {
        store->m_dbDir = dbDir;
    } else {
        KeskError err = OpenNew(dbDir, create, store, birth);
        if (err.IsError()) return err.Push(IDX_HERE);
        store->m_keptFor = KeptFor::kWriters;
    }
    out = std::shared_ptr<IndexStore>(store.release(), &LetGo);
    return KeskError();
}

KeskError IndexStore::OpenForReading(const std::string& dbDir, std::shared_ptr<IndexStore>& out) {
    std::unique_ptr<IndexStore> store = IdleConnections::Instance().Take(dbDir, KeptFor::kReaders);
    if (store) {
        store->m_dbDir = dbDir;
    } else {
        KeskError err = OpenNew(dbDir, false, store);
        if (err.IsError()) return err.Push(IDX_HERE);
        store->m_keptFor = KeptFor::kReaders;
    }
    out = std::shared_ptr<IndexStore>(store.release(), &LetGo);
    return KeskError();
}

void IndexStore::CloseIdle(const std::string& dbDir) { IdleConnections::Instance().Close(&dbDir); }

void IndexStore::CloseAllIdle() { IdleConnections::Instance().Close(nullptr); }

size_t IndexStore::IdleCount(const std::string& dbDir) {
    return IdleConnections::Instance().Count(&dbDir, KeptFor::kReaders);
}

size_t IndexStore::IdleCount() { return IdleConnections::Instance().Count(nullptr, KeptFor::kReaders); }

size_t IndexStore::IdleWriterCount(const std::string& dbDir) {
    return IdleConnections::Instance().Count(&dbDir, KeptFor::kWriters);
}

void IndexStore::LetGo(IndexStore* store) {
    std::unique_ptr<IndexStore> owned(store);
    if (owned->m_keptFor == KeptFor::kNever || !owned->ReadyForIdle()) return;
    // What warms the next reader is mostly the memory map; a large page cache (a find's pages, a
    // long write-ahead log read) is given back rather than held by a connection nobody uses.
    int used = 0;
    int highest = 0;
    if (sqlite3_db_status(owned->m_db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK &&
        used > kIdleCacheBytes) {
        sqlite3_db_release_memory(owned->m_db);
    }
    IdleConnections::Instance().Keep(std::move(owned));
}

bool IndexStore::ReadyForIdle() {
    if (m_db == nullptr || m_failed || !m_identityKnown || m_inTransaction || m_snapshot != 0 || m_onePassReads ||
        !m_holders.empty() || m_heldRowsFailure.IsError()) {
        return false;
    }
    ResetStepping();
    // A statement still stepping outside a transaction holds a read lock of its own.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(m_db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(m_db, stmt)) {
        if (sqlite3_stmt_busy(stmt) && sqlite3_reset(stmt) != SQLITE_OK) return false;
    }
    m_watchers.erase(std::remove_if(m_watchers.begin(), m_watchers.end(),
                                    [](const std::weak_ptr<RollbackWatcher>& watcher) { return watcher.expired(); }),
                     m_watchers.end());
    return sqlite3_txn_state(m_db, nullptr) == SQLITE_TXN_NONE && AtItsPath();
}

bool IndexStore::AtItsPath() const {
    FileIdentity identity;
    return IdentityOf(m_dbDir, identity) && identity == m_identity;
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
    static std::mutex making;
    static std::atomic<uint64_t> serials{0};
    std::lock_guard<std::mutex> lock(making);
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

KeskError IndexStore::StepKeptState(const char* sql, const std::string& key, const std::string* body,
                                     std::string* read, bool* found, const char* what) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (body != nullptr) sqlite3_bind_blob(stmt, 2, body->data(), static_cast<int>(body->size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && read != nullptr) {
        const void* data = sqlite3_column_blob(stmt, 0);
        read->assign(static_cast<const char*>(data != nullptr ? data : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        *found = true;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, what);
    return KeskError();
}

KeskError IndexStore::GetKeptState(const std::string& key, std::string& body, bool& found) {
    found = false;
    body.clear();
    KeskError err = StepKeptState("SELECT body FROM kept_state WHERE key = ?1", key, nullptr, &body, &found,
                                  "read a kept state");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IndexStore::SetKeptState(const std::string& key, const std::string& body) {
    KeskError err = StepKeptState("INSERT OR REPLACE INTO kept_state(key, body) VALUES(?1, ?2)", key, &body, nullptr,
                                  nullptr, "keep a state");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IndexStore::ForgetKeptState(const std::string& key) {
    KeskError err = StepKeptState("DELETE FROM kept_state WHERE key = ?1", key, nullptr, nullptr, nullptr,
                                  "forget a kept state");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

namespace {

constexpr uint64_t kKeptBasisFormat = 1;

}  // namespace

std::string EncodeKeptBasis(const KeptBasis& basis) {
    std::vector<uint64_t> numbers{kKeptBasisFormat, basis.value, basis.maxVersion, basis.maxImage, basis.ids.size()};
    numbers.insert(numbers.end(), basis.ids.begin(), basis.ids.end());
    numbers.push_back(basis.openImages.size());
    for (const auto& [image, ended] : basis.openImages) {
        numbers.push_back(image);
        numbers.push_back(ended);
    }
    std::string body;
    body.reserve(numbers.size() * 8);
    for (uint64_t value : numbers) {
        for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>(value >> (8 * i)));
    }
    return body;
}

bool DecodeKeptBasis(const std::string& body, KeptBasis& basis) {
    basis = KeptBasis();
    if (body.size() % 8 != 0) return false;
    std::vector<uint64_t> numbers;
    for (size_t at = 0; at < body.size(); at += 8) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= static_cast<uint64_t>(static_cast<unsigned char>(body[at + i])) << (8 * i);
        }
        numbers.push_back(value);
    }
    if (numbers.size() < 6 || numbers[0] != kKeptBasisFormat) return false;
    basis.value = numbers[1];
    basis.maxVersion = numbers[2];
    basis.maxImage = numbers[3];
    size_t at = 5;
    const uint64_t ids = numbers[4];
    if (ids > numbers.size() - at - 1) return false;
    basis.ids.assign(numbers.begin() + static_cast<std::ptrdiff_t>(at),
                     numbers.begin() + static_cast<std::ptrdiff_t>(at + ids));
    at += ids;
    const uint64_t open = numbers[at++];
    if (open * 2 != numbers.size() - at) return false;
    for (; at < numbers.size(); at += 2) basis.openImages.emplace_back(numbers[at], numbers[at + 1]);
    return true;
}

KeskError DamagedIndexError(const FXCodeLocation& where, const std::string& dbDir, const std::string& detail) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Index store of [%s] is damaged: %s", dbDir.c_str(), detail.c_str());
}

// A failure that means the file is damaged answers the damaged-index error.
KeskError IndexStore::SqlError(const FXCodeLocation& where, const char* what) const {
    m_failed = true;
    const char* message = m_db != nullptr ? sqlite3_errmsg(m_db) : "no connection";
    KeskError err = m_db != nullptr && MeansDamage(sqlite3_extended_errcode(m_db))
                        ? DamagedIndexError(where, m_dbDir, std::string(what) + " failed [" + message + "]")
                        : FXErrorUtil::ErrorErrNo(where, 1001, "Index store %s failed [%s] in [%s]", what, message,
                                                  m_dbDir.c_str());
    if (m_inTransaction && m_db != nullptr && sqlite3_get_autocommit(m_db)) {
        // SQLite undid the whole transaction as the statement failed (a full disk, a failed write):
        // whatever the caller writes next would commit on its own, one statement at a time, the
        // played record with it. A transaction takes its place at once, to be rolled back by the
        // commit that this failure now refuses.
        if (m_transactionLost.IsSuccess()) m_transactionLost = err;
        (void)sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    return err;
}

void IndexStore::ResetStepping() {
    for (sqlite3_stmt* stmt : m_live) sqlite3_reset(stmt);
    m_live.clear();
    ++m_liveEpoch;
}

void IndexStore::NoteUndo() {
    static std::atomic<uint64_t> epochs{0};
    m_undoEpoch = ++epochs;
    m_lineage = m_undoEpoch;
}

bool IndexStore::ReadDataVersion(int64_t& version) {
    sqlite3_stmt* stmt = nullptr;
    if (PrepareCached("PRAGMA data_version", stmt).IsError()) return false;
    const bool read = sqlite3_step(stmt) == SQLITE_ROW;
    if (read) version = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return read;
}

int64_t IndexStore::ChangeCount() const { return sqlite3_total_changes64(m_db); }

uint64_t IndexStore::BeginSnapshot() {
    if (HoldsSnapshot()) return 0;
    ResetStepping();
    // Deferred: the read lock is taken by the first statement and kept until the end.
    if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_failed = true;
        return 0;
    }
    static std::atomic<uint64_t> serials{0};
    m_snapshot = ++serials;
    return m_snapshot;
}

void IndexStore::EndSnapshot(uint64_t serial) {
    if (serial == 0 || m_snapshot != serial) return;
    m_snapshot = 0;
    ResetStepping();
    // Nothing was written in it: ending it only lets go of the read lock.
    if (!sqlite3_get_autocommit(m_db) && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_failed = true;
        (void)sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void IndexStore::BeforeWrite() {
    if (m_snapshot != 0) EndSnapshot(m_snapshot);
}

void IndexStore::WatchRollbacks(const std::shared_ptr<RollbackWatcher>& watcher) {
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        std::shared_ptr<RollbackWatcher> live = it->lock();
        if (live == watcher) return;
        it = live ? std::next(it) : m_watchers.erase(it);
    }
    m_watchers.push_back(watcher);
}

std::vector<std::shared_ptr<IndexStore::RollbackWatcher>> IndexStore::Watchers() const {
    std::vector<std::shared_ptr<RollbackWatcher>> live;
    for (const std::weak_ptr<RollbackWatcher>& watcher : m_watchers) {
        if (std::shared_ptr<RollbackWatcher> held = watcher.lock()) live.push_back(std::move(held));
    }
    return live;
}

void IndexStore::NoteRolledBack(int64_t changesBefore) {
    if (ChangeCount() != changesBefore) TellWatchers();  // nothing written, nothing undone
}

void IndexStore::TellWatchers() {
    for (const std::weak_ptr<RollbackWatcher>& watcher : m_watchers) {
        if (std::shared_ptr<RollbackWatcher> live = watcher.lock()) live->RolledBack();
    }
}

void IndexStore::SetOnePassReads(bool onePass) {
    if (onePass == m_onePassReads || HoldsSnapshot()) return;
    // A statement left stepping could hold a page of the map, which SQLite would then keep mapped.
    ResetStepping();
    if (sqlite3_exec(m_db, onePass ? kOnePassReads : kUsualReads.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_onePassReads = onePass;
    }
}

void IndexStore::ForgetHeldRows(HeldRows* holder) {
    for (auto it = m_holders.begin(); it != m_holders.end();) it = *it == holder ? m_holders.erase(it) : std::next(it);
}

KeskError IndexStore::WriteHeldRows() { return WriteHeldRowsMatching(nullptr); }

KeskError IndexStore::WriteHeldRowsMatching(const std::string* table) {
    KeskError first;
    for (size_t i = m_holders.size(); i-- > 0;) {
        HeldRows* holder = m_holders[i];
        if (table != nullptr && holder->HeldTable() != *table) continue;
        m_holders.erase(m_holders.begin() + static_cast<std::ptrdiff_t>(i));
        KeskError err = holder->WriteHeldRows();
        NoteHeldRowsFailure(err);
        if (err.IsError() && first.IsSuccess()) first = err.Push(IDX_HERE);
        i = std::min(i, m_holders.size());
    }
    return first;
}

void IndexStore::DropHeldRows() {
    if (m_holders.empty()) return;
    while (!m_holders.empty()) {
        HeldRows* holder = m_holders.back();
        m_holders.pop_back();
        holder->DropHeldRows();
    }
    // What was told of them (their ids) is void, as of rows rolled back.
    TellWatchers();
}

KeskError IndexStore::Execute(const std::string& sql) {
    // Held rows are written before any text runs: the text may read them, end the transaction or
    // set a savepoint they belong before.
    if (!m_holders.empty()) {
        KeskError err = WriteHeldRows();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Schema, pragma and transaction texts: none runs inside a read snapshot.
    BeforeWrite();
    ResetStepping();
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        m_failed = true;
        const std::string text = message != nullptr ? message : "";
        KeskError err = MeansDamage(sqlite3_extended_errcode(m_db))
                            ? DamagedIndexError(IDX_HERE, m_dbDir, "statement failed [" + text + "]")
                            : FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Index store statement failed [%s] in [%s]",
                                                      text.c_str(), m_dbDir.c_str());
        sqlite3_free(message);
        return err;
    }
    return KeskError();
}

KeskError IndexStore::Prepare(const std::string& sql, sqlite3_stmt*& stmt) {
    if (!m_holders.empty()) {
        KeskError err = WriteHeldRows();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return PrepareCached(sql, stmt);
}

KeskError IndexStore::PrepareReading(const std::string& table, const std::string& sql, sqlite3_stmt*& stmt) {
    KeskError err = WriteHeldRowsOf(table);
    if (err.IsError()) return err.Push(IDX_HERE);
    return PrepareCached(sql, stmt);
}

KeskError IndexStore::PrepareCached(const std::string& sql, sqlite3_stmt*& stmt) {
    auto found = m_statements.find(sql);
    if (found != m_statements.end()) {
        stmt = found->second;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    } else {
        if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            return SqlError(IDX_HERE, "prepare");
        }
        m_statements.emplace(sql, stmt);
    }
    if (m_snapshot != 0 && !sqlite3_stmt_readonly(stmt)) BeforeWrite();
    return KeskError();
}

sqlite3_stmt* IndexStore::PrepareOwned(const std::string& sql) {
    auto found = m_givenBack.find(sql);
    if (found != m_givenBack.end()) {
        sqlite3_stmt* stmt = found->second;
        m_givenBack.erase(found);
        return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
    return stmt;
}

void IndexStore::GiveBack(sqlite3_stmt* stmt) {
    if (m_keptFor == KeptFor::kNever) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    m_givenBack.emplace(sqlite3_sql(stmt), stmt);
}

KeskError IndexStore::Begin(CommitDurability durability) {
    if (m_inTransaction) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "A transaction is already open on [%s]", m_dbDir.c_str());
    }
    // SQLite takes the sync level only between transactions.
    KeskError err = SyncCommits(durability);
    if (err.IsError()) return err.Push(IDX_HERE);
    // IMMEDIATE takes the write lock now, so the busy timeout absorbs a wait here rather than a
    // deadlock-style SQLITE_BUSY at the first write.
    err = Execute("BEGIN IMMEDIATE");
    if (err.IsError()) {
        (void)SyncCommits(CommitDurability::kSynced);  // as after any transaction; the failure is the news
        return err.Push(IDX_HERE);
    }
    m_inTransaction = true;
    m_heldRowsFailure = KeskError();
    m_transactionLost = KeskError();
    ++m_transactionSerial;
    m_changesAtBegin = ChangeCount();
    // Read under the write lock: no other connection commits until this transaction ends.
    int64_t dataVersion = 0;
    const bool versionRead = ReadDataVersion(dataVersion);
    const bool continues = versionRead && m_committedLineage != 0 && m_lineage == m_committedLineage &&
                           m_dataVersion == dataVersion && m_changesAtBegin == m_changesAtCommit;
    m_dataVersion = versionRead ? std::optional<int64_t>(dataVersion) : std::nullopt;
    NoteUndo();
    if (continues) m_lineage = m_committedLineage;
    return KeskError();
}

KeskError IndexStore::Commit() {
    if (!m_inTransaction) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No transaction to commit on [%s]", m_dbDir.c_str());
    }
    // Rows a table held back and failed to write are missing from the transaction, and a transaction
    // SQLite undid is gone: it must not commit.
    KeskError err = m_heldRowsFailure.IsError()  ? m_heldRowsFailure
                    : m_transactionLost.IsError() ? m_transactionLost
                                                  : Execute("COMMIT");
    if (err.IsError()) {
        // A failed commit leaves nothing half-applied: roll back so the log is played again later.
        (void)Rollback();
        return err.Push(IDX_HERE);
    }
    m_inTransaction = false;
    m_committedLineage = m_lineage;
    m_changesAtCommit = ChangeCount();
    static std::atomic<uint64_t> commitStamps{0};
    m_commitStamp = ++commitStamps;
    // Back to synced commits for whatever runs next on the connection (a text outside a
    // transaction commits on its own). Should it fail, the next transaction sets the level again,
    // and the failure keeps the connection from being handed on.
    (void)SyncCommits(CommitDurability::kSynced);
    return KeskError();
}

KeskError IndexStore::SyncCommitted() {
    if (m_inTransaction) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "A transaction is open on [%s]", m_dbDir.c_str());
    }
    // A commit is in the write-ahead log, or was copied from it into the file by a copy that synced
    // the file before the log could start again from its beginning.
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(m_db, "main"));
    if (wal == nullptr) return KeskError();
    const int fd = ::open(wal, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No log: the close that removed it had copied it in and synced the file.
        if (errno == ENOENT) return KeskError();
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to open the write-ahead log of [%s]", m_dbDir.c_str());
    }
    const int synced = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, synced, "Failed to sync the write-ahead log of [%s]", m_dbDir.c_str());
    }
    return KeskError();
}

KeskError IndexStore::SyncCommits(CommitDurability durability) {
    const bool unsynced = durability == CommitDurability::kReplayable;
    if (unsynced == m_commitsUnsynced) return KeskError();
    // In WAL mode NORMAL syncs the log only at a checkpoint, before its pages are copied in: a
    // crash keeps the file whole, and drops only commits made since the last sync.
    KeskError err = Execute(unsynced ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    if (err.IsError()) return err.Push(IDX_HERE);
    m_commitsUnsynced = unsynced;
    return KeskError();
}

KeskError IndexStore::Rollback() {
    ResetStepping();
    NoteUndo();
    DropHeldRows();
    m_heldRowsFailure = KeskError();
    m_transactionLost = KeskError();
    if (!m_inTransaction) return KeskError();
    m_inTransaction = false;
    KeskError err;
    if (!sqlite3_get_autocommit(m_db)) err = Execute("ROLLBACK");  // else SQLite already rolled back
    NoteRolledBack(m_changesAtBegin);
    if (err.IsSuccess()) err = SyncCommits(CommitDurability::kSynced);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

namespace {
// One name serves every nesting depth: SQLite rolls back to, and releases, the innermost savepoint
// of a name, which is the innermost open unit because the guards end in reverse order.
constexpr const char* kUnitSavepoint = "unit";
}  // namespace

IndexTransaction::~IndexTransaction() { Rollback(); }

KeskError IndexTransaction::Begin(CommitDurability durability) {
    if (m_open) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unit of work begun twice on [%s]", m_store->GetDbDir().c_str());
    m_nested = m_store->InTransaction();
    KeskError written = m_store->WriteHeldRows();  // they belong before the unit
    if (written.IsError()) return written.Push(IDX_HERE);
    m_changesAtBegin = m_store->ChangeCount();
    KeskError err = m_nested ? m_store->Execute(std::string("SAVEPOINT ") + kUnitSavepoint) : m_store->Begin(durability);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_open = true;
    return KeskError();
}

KeskError IndexTransaction::Commit() {
    if (!m_open) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No unit of work to commit on [%s]", m_store->GetDbDir().c_str());
    KeskError err = m_nested ? m_store->Execute(std::string("RELEASE ") + kUnitSavepoint) : m_store->Commit();
    if (err.IsError()) {
        Rollback();
        return err.Push(IDX_HERE);
    }
    m_open = false;
    return KeskError();
}

void IndexTransaction::Rollback() {
    if (!m_open) return;
    m_open = false;
    if (!m_nested) {
        (void)m_store->Rollback();
        return;
    }
    // After an error that made SQLite abandon the whole transaction there is no savepoint left.
    m_store->NoteUndo();
    m_store->DropHeldRows();  // held back since the unit began
    if (!sqlite3_get_autocommit(m_store->Handle())) {
        (void)m_store->Execute(std::string("ROLLBACK TO ") + kUnitSavepoint + "; RELEASE " + kUnitSavepoint);
    }
    m_store->NoteRolledBack(m_changesAtBegin);
}

KeskError IndexStore::MarkLogPlayed(const std::string& logKey) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("INSERT OR REPLACE INTO played_logs(log_key, played) VALUES(?, 1)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, logKey.data(), static_cast<int>(logKey.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "mark log played");
    return KeskError();
}

KeskError IndexStore::IsLogPlayed(const std::string& logKey, bool& played) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("SELECT played FROM played_logs WHERE log_key = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, logKey.data(), static_cast<int>(logKey.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    played = rc == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, "read played log");
    return KeskError();
}

KeskError IndexStore::FindView(const std::string& key, ViewEntry& entry, bool& found) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("SELECT number, type, version FROM view_catalog WHERE key = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    found = rc == SQLITE_ROW;
    if (found) {
        entry.number = sqlite3_column_int64(stmt, 0);
        entry.type = sqlite3_column_int(stmt, 1);
        entry.version = sqlite3_column_int(stmt, 2);
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, "read view catalog");
    return KeskError();
}

KeskError IndexStore::ViewNumbersOfType(int type, std::vector<int64_t>& numbers) {
    numbers.clear();
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("SELECT number FROM view_catalog WHERE type = ? ORDER BY number", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int(stmt, 1, type);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) numbers.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "read view catalog");
    return KeskError();
}

KeskError IndexStore::QueryInt(const std::string& sql, const std::vector<int64_t>& params, int64_t& value) {
    value = 0;
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(stmt, static_cast<int>(i + 1), params[i]);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, "query");
    return KeskError();
}

KeskError IndexStore::AddView(const std::string& key, int type, int version, ViewEntry& entry) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("INSERT INTO view_catalog(key, type, version) VALUES(?, ?, ?)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, type);
    sqlite3_bind_int(stmt, 3, version);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "add view to catalog");
    entry.number = sqlite3_last_insert_rowid(m_db);
    entry.type = type;
    entry.version = version;
    return KeskError();
}

KeskError IndexStore::SetViewVersion(const std::string& key, int version) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("UPDATE view_catalog SET version = ? WHERE key = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int(stmt, 1, version);
    sqlite3_bind_text(stmt, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "set view version");
    return KeskError();
}

KeskError IndexStore::IntegrityCheck(std::string& result) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("PRAGMA integrity_check", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    result.clear();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!result.empty()) result += "\n";
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        result += text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "integrity check");
    // A damaged file is not read again through this connection by a later reader.
    if (result != "ok") m_failed = true;
    return KeskError();
}

}  // namespace I2
