// The store's side of a compaction: the copy, its sealing, and its putting in place.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "indexdb/DamagedIndex.h"
#include "base/Mutex.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexStoreInternal.h"

namespace I2 {

namespace {

// The sealed copy's name, beside the work file, until it takes the work file's place.
constexpr const char* kSealedSuffix = ".sealed";
// A replacement waits this many rounds for a moment when the log is empty under the write lock.
constexpr int kReplaceRounds = 50;

std::string IndexFileOf(const std::string& dir) { return dir + "/" + IndexStore::kFileName; }

KeskError SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to open [%s] to sync it: %s", path.c_str(), std::strerror(errno));
    const int rc = ::fsync(fd);
    const int syncErrno = errno;
    ::close(fd);
    if (rc != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, syncErrno, "Failed to sync [%s]: %s", path.c_str(), std::strerror(syncErrno));
    return KeskError();
}

bool Exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// The size of the log beside <dir>/index.db; 0 when there is none.
int64_t LogSize(const std::string& dir) {
    struct stat status;
    if (::stat((IndexFileOf(dir) + "-wal").c_str(), &status) != 0) return 0;
    return static_cast<int64_t>(status.st_size);
}

// VACUUM INTO destFile through store's connection; what names the step in an error.
KeskError VacuumInto(IndexStore& store, const std::string& destFile, const char* what) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(store.Handle(), "VACUUM INTO ?1", -1, &stmt, nullptr) != SQLITE_OK) {
        return store.SqlError(IDX_HERE, what);
    }
    sqlite3_bind_text(stmt, 1, destFile.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, what);
    return KeskError();
}

// The parts SQLite's whole check of a file splits into, each run on a connection of its own: the
// structure of every tree and of the file's pages ("quick_check"), then, for each table with an
// index, its indexes against its rows ("integrity_check(T)"). Together they find what
// "integrity_check" finds, every page through its checksum, and side by side they take the time of
// the largest table instead of the sum of all.
KeskError IntegrityCheckParts(IndexStore& store, std::vector<std::string>& pragmas) {
    pragmas = {"quick_check"};
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare(
        "SELECT DISTINCT 'integrity_check(\"' || replace(tbl_name, '\"', '\"\"') || '\")' FROM sqlite_master "
        "WHERE type = 'index'",
        stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        pragmas.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "list the tables to check");
    return KeskError();
}

// Runs checks on up to as many threads as the machine has cores, each thread taking the next check
// none has taken; every check runs, and the first in their order that failed is the answer.
KeskError RunSideBySide(const std::vector<IndexStore::CopyCheck>& checks) {
    std::vector<KeskError> results(checks.size());
    std::atomic<size_t> next{0};
    const auto work = [&checks, &results, &next] {
        for (size_t i = next.fetch_add(1); i < checks.size(); i = next.fetch_add(1)) results[i] = checks[i]();
    };
    const size_t threads = std::min<size_t>(checks.size(), std::max(1U, std::thread::hardware_concurrency()));
    std::vector<std::thread> beside;
    for (size_t t = 1; t < threads; ++t) {
        try {
            beside.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those there are take the rest
        }
    }
    work();
    for (std::thread& thread : beside) thread.join();
    for (const KeskError& result : results) {
        if (result.IsError()) return KeskError(result).Push(IDX_HERE);
    }
    return KeskError();
}

// The connections CopyInto keeps, by the copy's directory, with the data version they read when
// the copy was taken.
struct CopySource {
    std::unique_ptr<IndexStore> store;
    int64_t dataVersion = 0;
};
Mutex g_sourcesMutex;
std::map<std::string, CopySource>& Sources() {
    static std::map<std::string, CopySource>* sources = new std::map<std::string, CopySource>();
    return *sources;
}
// The checks AddCopyCheck added, by the copy's directory, under g_sourcesMutex.
std::map<std::string, std::vector<IndexStore::CopyCheck>>& CopyChecks() {
    static auto* checks = new std::map<std::string, std::vector<IndexStore::CopyCheck>>();
    return *checks;
}

std::vector<IndexStore::CopyCheck> TakeCopyChecks(const std::string& dbDir) {
    MutexLock lock(g_sourcesMutex);
    std::vector<IndexStore::CopyCheck> taken;
    auto found = CopyChecks().find(IndexStore::NormalDir(dbDir));
    if (found == CopyChecks().end()) return taken;
    taken = std::move(found->second);
    CopyChecks().erase(found);
    return taken;
}

}  // namespace

void IndexStore::AddCopyCheck(const std::string& destDir, CopyCheck check) {
    MutexLock lock(g_sourcesMutex);
    CopyChecks()[NormalDir(destDir)].push_back(std::move(check));
}

void IndexStore::DropCopySource(const std::string& destDir) {
    std::unique_ptr<IndexStore> closing;
    MutexLock lock(g_sourcesMutex);
    CopyChecks().erase(NormalDir(destDir));
    auto found = Sources().find(NormalDir(destDir));
    if (found == Sources().end()) return;
    closing = std::move(found->second.store);
    Sources().erase(found);
}

KeskError IndexStore::CopyInto(const std::string& dbDir, const std::string& destDir) {
    const std::string destFile = IndexFileOf(destDir);
    if (Exists(destFile)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "An index lies at [%s] already", destFile.c_str());
    std::unique_ptr<IndexStore> source;
    KeskError opened = OpenNew(dbDir, false, source);
    if (opened.IsError()) return opened.Push(IDX_HERE);
    // Read before the copy's own snapshot: a commit in between makes the copy look changed, and
    // its replacement is refused, never the other way round.
    int64_t dataVersion = 0;
    if (!source->ReadDataVersion(dataVersion)) return source->SqlError(IDX_HERE, "read the data version");
    // The copy is a work file until SealCopy writes its final form, synced: it is not synced here.
    // The pages as they are, without rebuilding a tree: the seal rebuilds them once, from the rows
    // the compaction kept.
    KeskError err = CopyPages(*source, destFile, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    DropCopySource(destDir);
    MutexLock lock(g_sourcesMutex);
    Sources()[NormalDir(destDir)] = CopySource{std::move(source), dataVersion};
    return KeskError();
}

KeskError IndexStore::SealCopy(const std::string& dbDir) {
    const std::string file = IndexFileOf(dbDir);
    const std::string sealed = file + kSealedSuffix;
    std::error_code ec;
    std::filesystem::remove(sealed, ec);
    {
        std::unique_ptr<IndexStore> work;
        KeskError err = OpenNew(dbDir, false, work);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The views' connections to the work file: with this one still open, their closes leave
        // its log alone, for the copy below to read.
        CloseIdle(dbDir);
        // The final form in one pass: the rows the compaction kept, in as few pages as they need,
        // written and synced as a file without a log.
        err = VacuumInto(*work, sealed, "seal the copy");
        if (err.IsError()) return err.Push(IDX_HERE);
        // The work file and its log are thrown away: nothing of the log is copied into it.
        (void)sqlite3_db_config(work->Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    // The work file's log and shared memory go first: left beside the sealed file under the same
    // name, they would be read as its own.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (!std::filesystem::remove(file + suffix, ec) && ec) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Failed to remove [%s%s]: %s", file.c_str(), suffix,
                                           ec.message().c_str());
        }
    }
    if (::rename(sealed.c_str(), file.c_str()) != 0) {
        const int renameErrno = errno;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, renameErrno, "Failed to put [%s] in the place of [%s]: %s", sealed.c_str(),
                                       file.c_str(), std::strerror(renameErrno));
    }
    const std::vector<CopyCheck> checks = TakeCopyChecks(dbDir);
    {
        // The connection marks the file for a write-ahead log, as every index is, and checks it.
        std::unique_ptr<IndexStore> store;
        KeskError err = OpenNew(dbDir, false, store);
        if (err.IsError()) return err.Push(IDX_HERE);
        // SQLite's check of the sealed file in its parts, then the checks added for it, side by
        // side: each only reads the file, through connections of its own.
        std::vector<std::string> pragmas;
        err = IntegrityCheckParts(*store, pragmas);
        std::vector<CopyCheck> all;
        for (const std::string& pragma : pragmas) {
            all.push_back([&dbDir, pragma]() -> KeskError {
                std::unique_ptr<IndexStore> part;
                KeskError opened = OpenNew(dbDir, false, part);
                if (opened.IsError()) return opened.Push(IDX_HERE);
                std::string findings;
                KeskError checked = part->IntegrityCheckPart(pragma, findings);
                if (checked.IsError()) return checked.Push(IDX_HERE);
                if (findings != "ok") return DamagedIndexError(IDX_HERE, dbDir, findings);
                return KeskError();
            });
        }
        all.insert(all.end(), checks.begin(), checks.end());
        if (err.IsSuccess()) err = RunSideBySide(all);
        // The checks' connections were kept idle: this one must be the file's last.
        CloseIdle(dbDir);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The close of the file's only connection copies what is left of the log and removes it.
    }
    if (LogSize(dbDir) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The log of the copy [%s] was not copied in", dbDir.c_str());
    }
    KeskError err = SyncPath(file, O_RDONLY);
    if (err.IsSuccess()) err = SyncPath(dbDir, O_RDONLY | O_DIRECTORY);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IndexStore::ReplaceWithCopy(const std::string& dbDir, const std::string& copyDir) {
    CloseIdle(dbDir);
    std::unique_ptr<IndexStore> live;
    int64_t copiedVersion = 0;
    {
        MutexLock lock(g_sourcesMutex);
        auto found = Sources().find(NormalDir(copyDir));
        if (found != Sources().end()) {
            live = std::move(found->second.store);
            copiedVersion = found->second.dataVersion;
            Sources().erase(found);
        }
    }
    if (!live) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No copy of [%s] was taken in [%s] by this process",
                                       dbDir.c_str(), copyDir.c_str());
    }
    KeskError err;
    // The log is copied in, then the write lock taken; a writer of another process may commit in
    // between, so the log is looked at again under the lock.
    bool locked = false;
    for (int round = 0; round < kReplaceRounds && !locked; ++round) {
        err = live->Execute("PRAGMA wal_checkpoint(TRUNCATE)");
        if (err.IsError()) return err.Push(IDX_HERE);
        err = live->Execute("BEGIN IMMEDIATE");
        if (err.IsError()) return err.Push(IDX_HERE);
        if (LogSize(dbDir) == 0) {
            locked = true;
        } else {
            (void)live->Execute("ROLLBACK");  // nothing was written; the next round tries again
        }
    }
    if (!locked) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The log of [%s] did not stay empty long enough to replace the index",
                                       dbDir.c_str());
    }
    int64_t liveVersion = 0;
    if (!live->ReadDataVersion(liveVersion) || liveVersion != copiedVersion) {
        (void)live->Execute("ROLLBACK");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The index [%s] changed after its copy was taken", dbDir.c_str());
    }
    // This connection's close must leave the names of the log and shared memory, which now belong
    // to the new file, alone.
    int persist = 1;
    (void)sqlite3_file_control(live->Handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    (void)sqlite3_db_config(live->Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (::rename(IndexFileOf(copyDir).c_str(), IndexFileOf(dbDir).c_str()) != 0) {
        const int renameErrno = errno;
        (void)live->Execute("ROLLBACK");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, renameErrno, "Failed to put [%s] in the place of [%s]: %s",
                                       IndexFileOf(copyDir).c_str(), IndexFileOf(dbDir).c_str(), std::strerror(renameErrno));
    }
    err = SyncPath(dbDir, O_RDONLY | O_DIRECTORY);
    (void)live->Execute("ROLLBACK");  // the lock's only purpose is over
    live.reset();
    CloseIdle(dbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
