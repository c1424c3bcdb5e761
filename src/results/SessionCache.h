// A session cache keeps what one browse session learned for the session's next requests: the
// version filters of its browse job, one query-path cache per distinct query (with the query's
// sorted result sets), and the clients that reach other index servers. The restore form adds the
// restore-vector directory and job; the filtered-browse form the folder tree, the
// parent-to-children map and the evaluation results of a filtered browse.
//
// Holders. A request holds a cache from the moment the manager hands it out until it releases
// it. Requests of one session id may overlap (a GUID lookup on the session's lane and a browse
// on the database's lane; two databases), and a request may fetch its cache again while it runs.
// So a cache counts its acquisitions per holder, a holder being the thread that runs the request
// (a pool worker runs one request at a time, and a request's operations run on its worker); a
// release gives back every acquisition its own thread made and nothing of anyone else's. The
// clean-up deletes only caches that nobody holds.
//
// Ownership: made by SessionCacheManager, owned by its registry or its failure list, deleted
// through this base. The cache owns its query-path caches and its two clients.
// Thread rules: holders, hold counts and the last access time are touched only by the manager,
// under its registry lock (failure list: its failure-list lock), a lock of another object that
// the analysis cannot name here. The query-path map and its counter are GUARDED_BY the cache's
// own lock. The rest (filters, clients,
// restore and filtered-browse members) belongs to the request that holds the cache.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskSemaphore.h"
#include "core/BinGuidStr.h"
#include "core/BrowseOpType.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "indexdb/ResultSet.h"
#include "results/QPathCache.h"

namespace I2 {

class IdxSrvClient;

class SessionCache {
public:
    // The kinds a cache is made as (the values of the operations that make them).
    static constexpr uint32_t kPlain = BROWSE_OP_BROWSE;
    static constexpr uint32_t kFilteredBrowse = BROWSE_OP_FILTERED_BROWSE;
    static constexpr uint32_t kRestore = BROWSE_OP_RESTORE;

    explicit SessionCache(const std::string& sessionId);
    virtual ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    const std::string& GetSessionId() const { return m_sessionId; }
    uint32_t GetKind() const { return m_kind; }

    // --- Holding; called by the manager under the lock that guards the cache (see above).
    // One more acquisition by the calling thread; stamps the last access time.
    void AcquireCache();
    // Gives back the calling thread's acquisitions and stamps the last access time (0 when not
    // needed, so that the next clean-up pass takes the cache once nobody holds it).
    void ReleaseCache();
    void ReleaseCacheAndMarkAsNotNeeded();
    bool IsAcquired() const { return !m_holders.empty(); }
    // Whether the calling thread holds the cache.
    bool IsAcquiredByThisThread() const;
    time_t GetLastAccessTime() const { return m_lastAccessTime; }

    // --- The browse job's version filters, copied in when the cache is new and again whenever the
    // job's filters were filled anew (another time, another database) since: filling names that
    // filling (BrowseJobWithFilters::GetFilling).
    void setVersionFilter(const VersionFilters_t& filters, uint64_t filling = 0) {
        m_versionFilters = filters;
        m_filtersFilling = filling;
    }
    VersionFilters_t& getVersionFilter() { return m_versionFilters; }
    uint64_t GetFiltersFilling() const { return m_filtersFilling; }

    // Finds the query-path cache of (first, second, third), making it when create is true; the
    // new one is named "<session id>_<n>", n counting from 0 per session. 0 found or made; -4
    // absent and not made; -3 when the cache's lock is not taken within gMaxWaitTimeforlock.
    int GetQPathCache(const std::string& first, const std::string& second, const std::string& third,
                      QPathCache*& out, bool create);

    // The client of the index server on host that mounts the session's snapshots there, made and
    // initialised on the first use of that host; a session whose snapshots lie on several hosts
    // keeps one client per host. Null when the initialisation fails (nothing is kept then).
    IdxSrvClient* InitializeLiveBrowseClient(const std::string& host);
    // The client that resolves browse-view links into joinedName ("<backup set>:<database>") on
    // the server clientName; made on first use like the live-browse client.
    IdxSrvClient* InitializeBrowseViewLinkResolverClient(const std::string& clientName, const std::string& joinedName);

    // The cache's own lock, without bound.
    void Lock();
    void Release();
    // Takes the cache's lock (bounded; -3 on time-out) and clears every query-path cache whose
    // lock it gets, releasing that lock again. 0, or -1 when some query-path lock timed out.
    int ClearAll();

protected:
    uint32_t m_kind = kPlain;

private:
    IdxSrvClient* InitializeClient(std::unique_ptr<IdxSrvClient>& slot,
                                   const std::function<KeskError(IdxSrvClient&)>& initialize);

    std::map<CacheIdentifier, std::unique_ptr<QPathCache>> m_qpathCaches GUARDED_BY(*m_lock);
    std::unique_ptr<KeskSemaphore> m_lock;
    std::string m_sessionId;
    uint64_t m_nextQPathNumber GUARDED_BY(*m_lock) = 0;
    EvDebug m_logger;
    std::map<std::thread::id, uint32_t> m_holders;  // acquisitions per holding thread; see above
    time_t m_lastAccessTime;
    std::map<std::string, std::unique_ptr<IdxSrvClient>> m_liveBrowseClients;  // by host name
    std::unique_ptr<IdxSrvClient> m_viewLinkResolverClient;
    VersionFilters_t m_versionFilters{false};
    uint64_t m_filtersFilling = 0;
};

// The cache of restore-type operations.
class RestoreSessionCache : public SessionCache {
public:
    explicit RestoreSessionCache(const std::string& sessionId);

    void SetRstVectorPath(const std::string& path) { m_rstVectorPath = path; }
    const std::string& GetRstVectorPath() const { return m_rstVectorPath; }
    void SetRstVectorCreated(bool created) { m_rstVectorCreated = created; }
    bool GetRstVectorCreated() const { return m_rstVectorCreated; }
    void SetJobId(uint64_t jobId) { m_jobId = jobId; }
    uint64_t GetJobId() const { return m_jobId; }

private:
    std::string m_rstVectorPath;
    bool m_rstVectorCreated = false;
    std::map<BinGuidStr_t, int32_t> m_guidMap;  // kept for the session; nothing fills it yet
    uint64_t m_jobId = 0;
};

// The cache of filtered browse.
class FilteredBrowseSessionCache : public SessionCache {
public:
    explicit FilteredBrowseSessionCache(const std::string& sessionId);

    TreeMap& GetTreeMap() { return m_treeMap; }
    std::map<uint32_t, std::vector<uint32_t>>& GetParentTochildNodesMap() { return m_parentToChildNodes; }
    ResultSet& GetEvalResults() { return m_evalResults; }
    bool IsFilteredBrowseWithSizeComputation() const;
    bool IsFilteredBrowse() const { return !m_parentToChildNodes.empty(); }

private:
    std::map<uint32_t, std::vector<uint32_t>> m_parentToChildNodes;
    ResultSet m_evalResults;
    TreeMap m_treeMap;
};

}  // namespace I2
