// The common part of our VFS layers over SQLite's default one (the page checksums, the WAL restart
// guard): a layer serves its files' opening and the file methods it changes itself, and forwards
// every other call, of the VFS and of its files, to the layer below it (the VFS below in its
// pAppData, each file's own file below right after the layer's part of it). Set once, before the
// layer is registered; nothing here locks.
#pragma once

#include <sqlite3.h>

namespace I2 {

// Starts layer as a version-3 VFS named name over below, its files szOsFile bytes of its own plus
// below's, every call but xOpen forwarded to below. The caller sets xOpen, then registers it.
// REQUIRES: below is a VFS of version 3 or later.
void StartForwardingVfs(sqlite3_vfs& layer, sqlite3_vfs* below, const char* name, int szOsFile);

// The file below a layer's file, whose own part is a LayerFile (sqlite3_file first).
template <typename LayerFile>
sqlite3_file* BelowFile(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<LayerFile*>(file) + 1);
}

// A version-3 method table of a layer's file whose every method forwards to the file below, as a
// file of an older version would answer a call it has not got. A layer copies it and sets the
// methods it serves.
template <typename LayerFile>
sqlite3_io_methods ForwardingFileMethods() {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* file) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods != nullptr ? below->pMethods->xClose(below) : SQLITE_OK;
    };
    m.xRead = [](sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xRead(below, buffer, amount, offset);
    };
    m.xWrite = [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xWrite(below, buffer, amount, offset);
    };
    m.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xTruncate(below, size);
    };
    m.xSync = [](sqlite3_file* file, int flags) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xSync(below, flags);
    };
    m.xFileSize = [](sqlite3_file* file, sqlite3_int64* size) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xFileSize(below, size);
    };
    m.xLock = [](sqlite3_file* file, int level) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xLock(below, level);
    };
    m.xUnlock = [](sqlite3_file* file, int level) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xUnlock(below, level);
    };
    m.xCheckReservedLock = [](sqlite3_file* file, int* reserved) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xCheckReservedLock(below, reserved);
    };
    m.xFileControl = [](sqlite3_file* file, int op, void* arg) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xFileControl(below, op, arg);
    };
    m.xSectorSize = [](sqlite3_file* file) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xSectorSize(below);
    };
    m.xDeviceCharacteristics = [](sqlite3_file* file) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->xDeviceCharacteristics(below);
    };
    m.xShmMap = [](sqlite3_file* file, int region, int regionBytes, int extend, void volatile** mapped) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        if (below->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
        return below->pMethods->xShmMap(below, region, regionBytes, extend, mapped);
    };
    m.xShmLock = [](sqlite3_file* file, int offset, int n, int flags) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        if (below->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
        return below->pMethods->xShmLock(below, offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* file) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        if (below->pMethods->iVersion >= 2) below->pMethods->xShmBarrier(below);
    };
    m.xShmUnmap = [](sqlite3_file* file, int deleteFlag) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->iVersion < 2 ? SQLITE_OK : below->pMethods->xShmUnmap(below, deleteFlag);
    };
    m.xFetch = [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** mapped) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        *mapped = nullptr;
        return below->pMethods->iVersion < 3 ? SQLITE_OK : below->pMethods->xFetch(below, offset, amount, mapped);
    };
    m.xUnfetch = [](sqlite3_file* file, sqlite3_int64 offset, void* mapped) {
        sqlite3_file* below = BelowFile<LayerFile>(file);
        return below->pMethods->iVersion < 3 ? SQLITE_OK : below->pMethods->xUnfetch(below, offset, mapped);
    };
    return m;
}

}  // namespace I2
