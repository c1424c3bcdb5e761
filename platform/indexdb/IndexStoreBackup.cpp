// The consistent copy of an index for an export: SQLite's online backup through a reader.
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/KeskPath.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexStoreInternal.h"

namespace I2 {

namespace store_internal {

KeskError CopyPages(IndexStore& source, const std::string& destFile, bool workFile) {
    sqlite3* dest = nullptr;
    if (sqlite3_open_v2(destFile.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        KeskError err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to create the copy [%s]: %s", destFile.c_str(),
                                                dest != nullptr ? sqlite3_errmsg(dest) : "out of memory");
        sqlite3_close(dest);
        return err;
    }
    int rc = workFile ? sqlite3_exec(dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr)
                      : SQLITE_OK;
    if (rc == SQLITE_OK) {
        // All pages in one step: the source's read transaction spans the whole copy.
        sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source.Handle(), "main");
        rc = SQLITE_ERROR;
        if (backup != nullptr) {
            rc = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            if (rc == SQLITE_DONE) rc = finished;
        }
    }
    KeskError err;
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to copy [%s] into [%s]: %s", source.GetDbDir().c_str(),
                                      destFile.c_str(), sqlite3_errmsg(dest));
    }
    if (sqlite3_close(dest) != SQLITE_OK && err.IsSuccess()) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to close the copy [%s]", destFile.c_str());
    }
    if (err.IsError()) (void)::unlink(destFile.c_str());
    return err;
}

}  // namespace store_internal

KeskError IndexStore::BackupInto(const std::string& dbDir, const std::string& destFile) {
    if (KeskPath::Exists(destFile)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "A file lies at [%s] already", destFile.c_str());
    }
    std::unique_ptr<IndexStore> source;
    KeskError err = OpenNewReader(dbDir, source);
    if (err.IsError()) return err.Push(IDX_HERE);
    // SQLite reads an empty file as an empty database: without the catalog every index holds from
    // its birth, the file is no index, and a copy of it would pass for one.
    bool hasCatalog = false;
    err = source->HasTable("view_catalog", hasCatalog);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!hasCatalog) return DamagedIndexError(IDX_HERE, dbDir, "it holds no index (no catalog of views)");
    err = CopyPages(*source, destFile, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
