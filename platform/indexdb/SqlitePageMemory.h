// SqlitePageMemory is the memory SQLite takes for this process. A connection's page cache takes a
// block for each page it holds and frees them all when it closes; freed, that memory went back to
// the system, and the next connection's pages were fresh memory again: a fault per 4 KB on first
// touch, dear on a virtual machine. Playback opens a connection for each log and for the commit,
// and a job that changes a file in every folder holds nearly every page of the version table and its
// indexes in each of them. The blocks of a cache page are therefore kept when freed (up to a bound)
// and handed to the next page; every other request is malloc's. Memory never touched is never
// taken, so a short process pays nothing for it.
//
// PageBlockPool is the keeping, apart from SQLite so that it can be tried alone. Thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "base/Mutex.h"

namespace I2 {

class PageBlockPool {
public:
    // Blocks serve requests of more than smallest and at most blockBytes bytes; at most keptAtMost
    // freed blocks are kept.
    PageBlockPool(size_t smallest, size_t blockBytes, size_t keptAtMost);
    ~PageBlockPool();
    PageBlockPool(const PageBlockPool&) = delete;
    PageBlockPool& operator=(const PageBlockPool&) = delete;

    // malloc's contract: null when no memory is left; Free takes what Allocate and Resize gave.
    void* Allocate(size_t bytes);
    void Free(void* block);
    void* Resize(void* block, size_t bytes);
    // The bytes block can hold (at least those asked for).
    static size_t SizeOf(const void* block);

    size_t KeptBlocks() const;

private:
    bool Serves(size_t bytes) const { return bytes > m_smallest && bytes <= m_blockBytes; }
    // A block of the pool's size, whoever asked for it: it holds any request the pool serves.
    bool IsPoolSized(const void* block) const;

    const size_t m_smallest;
    const size_t m_blockBytes;
    const size_t m_keptAtMost;
    mutable Mutex m_mutex;
    std::vector<void*> m_kept GUARDED_BY(m_mutex);
};

namespace SqlitePageMemory {

// Gives SQLite an allocator whose blocks of a page of pageBytes (with SQLite's header of a cached
// page) are kept between connections, up to two usual caches of cacheBytes. REQUIRES: SQLite has not
// started in this process; otherwise nothing changes and false is returned. Call once.
bool Install(size_t pageBytes, size_t cacheBytes);

}  // namespace SqlitePageMemory

}  // namespace I2
