/*
 * Routes SQLite's memory calls through one process-wide pool that reuses freed page-sized blocks
 * and leaves other sizes to malloc. Install sizes the pool, publishes it in g_pool and then
 * registers the hooks, which forward to it. A block carries no mark of its origin: its usable size
 * alone decides, when it is freed or resized, whether it belongs in the pool. The mutex guards
 * just the list of kept blocks.
 */
#include "indexdb/SqlitePageMemory.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace I2 {

namespace {

// malloc rounds a block up by less than this: a block of the pool's size may hold a little more.
constexpr size_t kRoundingAtMost = 64;

}  // namespace

PageBlockPool::PageBlockPool(size_t smallest, size_t blockBytes, size_t keptAtMost)
    : m_smallest(smallest), m_blockBytes(blockBytes), m_keptAtMost(keptAtMost) {
    // With the room taken here, push_back in Free never has to grow the list.
    m_kept.reserve(keptAtMost);
}

PageBlockPool::~PageBlockPool() {
    for (void* block : m_kept) std::free(block);
}

size_t PageBlockPool::SizeOf(const void* block) {
    return block == nullptr ? 0 : malloc_usable_size(const_cast<void*>(block));
}

bool PageBlockPool::IsPoolSized(const void* block) const {
    const size_t size = SizeOf(block);
    return size >= m_blockBytes && size < m_blockBytes + kRoundingAtMost;
}

void* PageBlockPool::Allocate(size_t bytes) {
    if (!Serves(bytes)) return std::malloc(bytes);
    {
        MutexLock lock(m_mutex);
        if (!m_kept.empty()) {
            void* block = m_kept.back();
            m_kept.pop_back();
            return block;
        }
    }
    // The full block size is taken even for a smaller request, so that a kept block fits whatever
    // request the pool serves next.
    return std::malloc(m_blockBytes);
}

void PageBlockPool::Free(void* block) {
    if (block == nullptr) return;
    if (IsPoolSized(block)) {
        MutexLock lock(m_mutex);
        if (m_kept.size() < m_keptAtMost) {
            m_kept.push_back(block);
            return;
        }
    }
    std::free(block);
}

void* PageBlockPool::Resize(void* block, size_t bytes) {
    if (block == nullptr) return Allocate(bytes);
    if (!IsPoolSized(block) && !Serves(bytes)) return std::realloc(block, bytes);
    const size_t size = SizeOf(block);
    if (Serves(bytes) && IsPoolSized(block)) return block;  // it holds the request already
    // Reached when a block enters or leaves the pool's size range: shrinking a pool block to a
    // small size moves its content out, so that the large block can be kept.
    void* moved = Allocate(bytes);
    if (moved == nullptr) return nullptr;  // block stays, as realloc leaves it
    std::memcpy(moved, block, std::min(size, bytes));
    Free(block);
    return moved;
}

size_t PageBlockPool::KeptBlocks() const {
    MutexLock lock(m_mutex);
    return m_kept.size();
}

namespace SqlitePageMemory {

namespace {

// Made once and never destroyed: SQLite may free its memory while the process ends.
PageBlockPool* g_pool = nullptr;

void* Malloc(int bytes) { return g_pool->Allocate(static_cast<size_t>(bytes)); }
void Free(void* block) { g_pool->Free(block); }
void* Realloc(void* block, int bytes) { return g_pool->Resize(block, static_cast<size_t>(bytes)); }
int Size(void* block) { return static_cast<int>(PageBlockPool::SizeOf(block)); }
int Roundup(int bytes) { return (bytes + 7) & ~7; }
int Init(void*) { return SQLITE_OK; }
void Shutdown(void*) {}

}  // namespace

bool Install(size_t pageBytes, size_t cacheBytes) {
    int header = 0;
    // Answered only before SQLite starts, like the allocator itself.
    if (g_pool != nullptr || sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
    // Rounded up to a multiple of 64: a 4096-byte page with a 100-byte header gives 4259 / 64 =
    // 66, so 4224 bytes.
    const size_t blockBytes = (pageBytes + static_cast<size_t>(header) + 63) / 64 * 64;
    auto* pool = new PageBlockPool(pageBytes, blockBytes, 2 * cacheBytes / pageBytes);
    // Set before the hooks are registered, since the allocation hooks use it without a null check.
    g_pool = pool;
    static const sqlite3_mem_methods methods = {Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        g_pool = nullptr;
        delete pool;
        return false;
    }
    return true;
}

}  // namespace SqlitePageMemory

}  // namespace I2
