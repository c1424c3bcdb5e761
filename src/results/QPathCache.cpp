/*
 * Names, finds and creates the result-set caches of one query, one for each combination of sort
 * fields and order. A lookup builds the text id from those two, searches the map under it and, if
 * the caller allows, registers a new cache there. Callers get status numbers and an id, then fetch
 * the cache itself with that id.
 */
#include "results/QPathCache.h"

#include <new>

#include "core/ConfigKeys.h"

namespace I2 {

bool CacheIdentifier::operator<(const CacheIdentifier& other) const {
    // std::string compares its bytes as unsigned char, a proper prefix first.
    if (first != other.first) return first < other.first;
    if (second != other.second) return second < other.second;
    return third < other.third;
}

QPathCache::QPathCache(const std::string& name) : m_name(name), m_lock(std::make_unique<KeskSemaphore>(1)) {}

// The map's unique pointers delete each result-set cache through its virtual destructor, so a
// partial cache's version filter goes with it.
QPathCache::~QPathCache() = default;

// For a cache named "q" with field values 3 and 12, ascending or descending gives "q_3_12_FF" or
// "q_3_12_FE". Field order counts: 12 before 3 is another id.
std::string QPathCache::GenerateUniqueId(const std::vector<databrowse::FilteredBrowseField>& fields, bool order,
                                         CacheType) const {
    std::string id = m_name;
    for (databrowse::FilteredBrowseField field : fields) {
        id += "_" + std::to_string(static_cast<int32_t>(field));
    }
    id += order ? "_FF" : "_FE";
    return id;
}

ResultSetCache* QPathCache::FindCache(const std::string& id) const {
    auto found = m_resultSetCaches.find(id);
    return found == m_resultSetCaches.end() ? nullptr : found->second.get();
}

int QPathCache::CreateCache(std::vector<databrowse::FilteredBrowseField>&, std::string& id, int type, bool order) {
    std::unique_ptr<ResultSetCache> cache;
    if (type == CACHE_TYPE_PARTIAL) {
        // The nothrow form turns a failed allocation into a null pointer, which the check below
        // reports as -1.
        cache.reset(new (std::nothrow) PartialResultSetCache(id));
    } else {
        cache.reset(new (std::nothrow) ResultSetCache(id));
    }
    if (!cache) {
        m_logger.DebugLvl(-1, "QPathCache::CreateCache", "Failed to allocate new sorter object of type [%d]", type);
        return -1;
    }
    cache->SetOrder(order);
    // Assigning deletes a cache already held under this id, so pointers FindCache gave out for it
    // dangle.
    m_resultSetCaches[id] = std::move(cache);
    return 1;
}

int QPathCache::GetCache(std::vector<databrowse::FilteredBrowseField>& fields, bool order, CacheType type,
                         std::string& id, bool create) {
    id = GenerateUniqueId(fields, order, type);
    // An existing cache is accepted whatever its type, as the id does not carry the type.
    if (FindCache(id) != nullptr) return 0;
    if (create) return CreateCache(fields, id, type, order);
    m_logger.DebugLvl(-1, "QPathCache::GetCache", "Failed to find sorter object of type [%d], Using unique identifier [%s]",
                      static_cast<int>(type), id.c_str());
    return -4;
}

int QPathCache::Lock() { return m_lock->Wait(GetMaxWaitTimeforlock()).IsError() ? -3 : 0; }

void QPathCache::Unlock() { m_lock->Release(); }

int QPathCache::ClearAll() { return 0; }

}  // namespace I2
