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
    // A value may be wider than the id (restore records); the id is its first 8 bytes. The
    // buffer is sized for the widest value a sort cache is made with.
    std::vector<unsigned char> value(sortCache.GetValueSize() < 8 ? 8 : sortCache.GetValueSize());
    for (int ret = sortCache.GetFirstVal(0, 0, value.data(), false); ret == 0;
         ret = sortCache.GetNextVal(0, value.data(), false)) {
        uint64_t versionId = 0;
        std::memcpy(&versionId, value.data(), sizeof(versionId));
        Add(versionId);
    }
}

PartialResultSetCache::PartialResultSetCache(const std::string& uniqueId)
    : ResultSetCache(uniqueId, CACHE_TYPE_PARTIAL) {}

}  // namespace I2
