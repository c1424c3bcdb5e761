// The internals the store's own files share, and nothing else includes: how a connection is set up
// (page size, journal, cache and memory-map settings), which of SQLite's answers mean a damaged
// file, and the copy of a file's pages that an export and a compaction share. Callers include
// IndexStore.h only. Thread rules: those of IndexStore.h.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class IndexStore;
namespace store_internal {

// A page of 16 KB holds several version rows per leaf and keeps the trees shallow (measured 10-15%
// faster playback than 4 KB); it applies when the file is made.
constexpr size_t kPageBytes = 16384;
inline const std::string kPageSize = "PRAGMA page_size=" + std::to_string(kPageBytes) + ";";
inline constexpr const char* kConnectionSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
// A file being made is not the index yet: nothing of it has to outlive a crash until it is synced
// whole and linked under the index's name, so it is written without a journal or syncs.
inline constexpr const char* kBirthSettings = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;";
// The name a file being made has until it is linked: the index's name, the creating process and a
// serial, so that no two creators write one file and a kill's leftover is told by its process.
inline constexpr const char* kBirthNameInfix = ".new.";
// A cache of 64 MB keeps a log's dirty pages in memory until its commit, instead of spilling and
// re-reading them mid-transaction. The file is read through a memory map (up to SQLite's own
// bound): a request opens its views on a fresh connection, whose empty cache would otherwise copy
// every page it reads out of the system's file cache into memory it allocates first (a find over a
// million names spent about half its time so). Writes still go through the file, and the WAL is
// read as before. A small read pays a little for it instead (faults on the map, and its unmapping
// at close).
constexpr size_t kUsualCacheKiB = 65536;
inline const std::string kUsualReads =
    "PRAGMA cache_size=-" + std::to_string(kUsualCacheKiB) + "; PRAGMA mmap_size=1099511627776;";
// A writer (a backup's playback and commit) reads through its page cache instead, and so does a
// reader in a process that writes a large index (IndexStore::MapReaders): every connection
// maps the whole file, and the pages each touches through its map count again in the process's
// resident memory, so that a full job of a million items held its index three and four times over
// (a 104 MB file took 280 MB of its 455 MB peak). The file's pages stay in the system's file cache
// either way, and the writer's dirty pages are in its cache already. Half the usual cache still
// holds a log's dirty pages (a log of 16,000 items dirties a few MB) and the trees' upper levels;
// at a million items the playback and commit took as long with it as with the map (PlaybackBench).
inline const std::string kUnmappedReads =
    "PRAGMA cache_size=-" + std::to_string(kUsualCacheKiB / 2) + "; PRAGMA mmap_size=0;";
// A read of most of a large file, each page about once, goes faster without either: past a million
// items the faults on the map cost more than the copies (a find over 10 million names took three
// times the processor time through the map), and a cache that fills 64 MB of fresh memory buys
// nothing for pages read once (at a million items it cost a find more than the map saved). 8 MB
// still holds the trees' upper levels.
inline constexpr const char* kOnePassReads = "PRAGMA mmap_size=0; PRAGMA cache_size=-8192;";
// The page cache an idle connection may keep.
constexpr int kIdleCacheBytes = 8 << 20;

// SQLite's answers that mean the file is damaged: a page that fails its checksum, a structure
// SQLite finds broken, a header that is not a database's.
inline bool MeansDamage(int extendedCode) {
    const int primary = extendedCode & 0xff;
    return extendedCode == SQLITE_IOERR_DATA || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Copies source's pages into destFile, a new file, in one step, so that the source's one read
// transaction spans the whole copy. A work file (workFile) is written without a journal or syncs.
// 1001 on failure, the partial file removed.
KeskError CopyPages(IndexStore& source, const std::string& destFile, bool workFile);

}  // namespace store_internal

using namespace store_internal;

}  // namespace I2
