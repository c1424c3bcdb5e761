// The store's side of a compaction: the copy, its sealing, and its putting in place.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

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

// The connections CopyInto keeps, by the copy's directory, with the data version they read when
// the copy was taken.
struct CopySource {
    std::unique_ptr<IndexStore> store;
    int64_t dataVersion = 0;
};
std::mutex g_sourcesMutex;
std::map<std::string, CopySource>& Sources() {
    static std::map<std::string, CopySource>* sources = new std::map<std::string, CopySource>();
    return *sources;
}

}  // namespace

void IndexStore::DropCopySource(const std::string& destDir) {
    std::unique_ptr<IndexStore> closing;
    std::lock_guard<std::mutex> lock(g_sourcesMutex);
    auto found = Sources().find(NormalDir(destDir));
    if (found == Sources().end()) return;
    closing = std::move(found->second.store);
    Sources().erase(found);
}

KeskError IndexStore::CopyInto(const std::string& dbDir, const std::string& destDir) {
    const std::string destFile = IndexFileOf(destDir);
    if (Exists(destFile)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "An index lies at [%s] already", destFile.c_str());
    std::unique_ptr<IndexStore> source;
    KeskError err = OpenNew(dbDir, false, source);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Read before the copy's own snapshot: a commit in between makes the copy look changed, and
    // its replacement is refused, never the other way round.
    int64_t dataVersion = 0;
    if (!source->ReadDataVersion(dataVersion)) return source->SqlError(IDX_HERE, "read the data version");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(source->Handle(), "VACUUM INTO ?1", -1, &stmt, nullptr) != SQLITE_OK) {
        return source->SqlError(IDX_HERE, "prepare the copy");
    }
    sqlite3_bind_text(stmt, 1, destFile.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return source->SqlError(IDX_HERE, "copy the index");
    DropCopySource(destDir);
    std::lock_guard<std::mutex> lock(g_sourcesMutex);
    Sources()[NormalDir(destDir)] = CopySource{std::move(source), dataVersion};
    return KeskError();
}

KeskError IndexStore::SealCopy(const std::string& dbDir) {
    CloseIdle(dbDir);  // the views' connections to the copy: this one is to be its last
    {
        std::unique_ptr<IndexStore> store;
        KeskError err = OpenNew(dbDir, false, store);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = store->Execute("VACUUM");
        if (err.IsSuccess()) err = store->Execute("PRAGMA wal_checkpoint(TRUNCATE)");
        if (err.IsError()) return err.Push(IDX_HERE);
        // The close of the file's only connection copies what is left of the log and removes it.
    }
    if (LogSize(dbDir) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The log of the copy [%s] was not copied in", dbDir.c_str());
    }
    KeskError err = SyncPath(IndexFileOf(dbDir), O_RDONLY);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IndexStore::ReplaceWithCopy(const std::string& dbDir, const std::string& copyDir) {
    CloseIdle(dbDir);
    std::unique_ptr<IndexStore> live;
    int64_t copiedVersion = 0;
    {
        std::lock_guard<std::mutex> lock(g_sourcesMutex);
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
