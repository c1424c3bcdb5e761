// The common part of our VFS layers over SQLite's default one (the page checksums, the WAL restart
// guard): a layer serves its files' opening and methods itself and forwards every other call of the
// VFS to the layer below it, which it keeps in its pAppData. Set once, before the layer is
// registered; nothing here locks.
#pragma once

#include <sqlite3.h>

namespace I2 {

// Starts layer as a version-3 VFS named name over below, its files szOsFile bytes of its own plus
// below's, every call but xOpen forwarded to below. The caller sets xOpen, then registers it.
// REQUIRES: below is a VFS of version 3 or later.
void StartForwardingVfs(sqlite3_vfs& layer, sqlite3_vfs* below, const char* name, int szOsFile);

}  // namespace I2
