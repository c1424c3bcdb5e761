// The cache of one query of one browse session. A query is identified inside its session by a
// CacheIdentifier of three texts (the caller's own text, the query text of the where clause, the
// filter key text); its query-path cache holds one result-set cache per sort order asked for,
// under a unique id made of the cache's name, the sort fields and the order, plus what the find
// keeps between pages (the versions that passed its filters, the last top/bottom items).
//
// Ownership: a session cache makes and owns its query-path caches; a query-path cache owns its
// result-set caches. Thread rules: the session cache's lock guards the map that holds a
// query-path cache; its operations take no lock and are used by the one request that holds the
// session cache. Lock() (the clear of a session cache) is the only taker of the cache's lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskSemaphore.h"
#include "indexdb/ResultSet.h"
#include "messages/BrowseEnums.h"
#include "messages/databrowseMessages.h"
#include "results/ResultSetCache.h"

namespace I2 {

// Ordered by first, then second, then third, each compared byte by byte as unsigned values.
struct CacheIdentifier {
    CacheIdentifier() = default;
    CacheIdentifier(std::string firstText, std::string secondText, std::string thirdText)
        : first(std::move(firstText)), second(std::move(secondText)), third(std::move(thirdText)) {}

    bool operator<(const CacheIdentifier& other) const;

    std::string first;
    std::string second;
    std::string third;
};

class QPathCache {
public:
    explicit QPathCache(const std::string& name);
    ~QPathCache();
    QPathCache(const QPathCache&) = delete;
    QPathCache& operator=(const QPathCache&) = delete;

    const std::string& GetName() const { return m_name; }

    // "<name>_<field>..._FF" for order true, "..._FE" for false; fields in signed decimal. The
    // cache type is not part of the id: one query and order has one cache, whole or partial.
    std::string GenerateUniqueId(const std::vector<databrowse::FilteredBrowseField>& fields, bool order,
                                 CacheType type) const;
    // The cache registered under id, or null.
    ResultSetCache* FindCache(const std::string& id) const;
    // Makes a partial cache for type CACHE_TYPE_PARTIAL, else a whole one, with the order, and
    // registers it under id in place of any cache of that id. 1; -1 when it cannot be made.
    int CreateCache(std::vector<databrowse::FilteredBrowseField>& fields, std::string& id, int type, bool order);
    // Writes the unique id into id in every case. 0 found; absent: the result of CreateCache
    // when create is true, else -4. The caller then fetches the cache with FindCache(id).
    int GetCache(std::vector<databrowse::FilteredBrowseField>& fields, bool order, CacheType type, std::string& id,
                 bool create);

    // Takes the cache's lock within gMaxWaitTimeforlock milliseconds: 0, or -3 on time-out.
    int Lock();
    // Releases what Lock took.
    void Unlock();
    // Keeps everything: result sets are cut per page, never discarded mid-session. 0.
    int ClearAll();

    ResultSet& GetFilteredResults() { return m_filteredResults; }
    std::vector<databrowse::BrowseData>& GetTopBottomCached() { return m_topBottomItems; }
    void ClearTopBottomCache() { m_topBottomItems.clear(); }
    void UpdateTopBottomCache(const databrowse::BrowseData& item) { m_topBottomItems.push_back(item); }

private:
    std::map<std::string, std::unique_ptr<ResultSetCache>> m_resultSetCaches;
    std::string m_name;
    std::unique_ptr<KeskSemaphore> m_lock;
    EvDebug m_logger;
    ResultSet m_filteredResults;
    std::vector<databrowse::BrowseData> m_topBottomItems;
};

}  // namespace I2
