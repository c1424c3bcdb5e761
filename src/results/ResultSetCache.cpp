#include "results/ResultSetCache.h"

#include <cstring>
#include <vector>

#include "indexdb/TVarlenSortCache.h"

namespace I2 {

ResultSetCache::ResultSetCache(const std::string& uniqueId) : ResultSetCache(uniqueId, CACHE_TYPE_WHOLE) {}

ResultSetCache::ResultSetCache(const std::string& uniqueId, CacheType type)
    : m_cacheType(type), m_uniqueId(uniqueId) {}

PartialResultSetCache* ResultSetCache::AsPartial() {
    // Only the partial constructor writes the partial type, so the type proves the object.
    return m_cacheType == CACHE_TYPE_PARTIAL ? static_cast<PartialResultSetCache*>(this) : nullptr;
}

void ResultSetCache::PickResultsFromSortCache(TVarlenSortCache& sortCache, bool clear) {
    if (clear) Clear();
    markAsUnsorted(sortCache.GetNumRecords());
    const size_t ordered = Size() + sortCache.GetOrderedPlaces();
    // A value may be wider than the id (restore records); the id is its first 8 bytes. A cache
    // that reads back nothing (never closed) adds nothing.
    (void)sortCache.AddIdsTo(*this);
    // The places a partial close left out of order are ordered when read.
    OrderLater(ordered, sortCache.TakeLaterOrder());
}

PartialResultSetCache::PartialResultSetCache(const std::string& uniqueId)
    : ResultSetCache(uniqueId, CACHE_TYPE_PARTIAL) {}

}  // namespace I2
