#include "results/ResultsRegistration.h"

#include <memory>

#include "core/BrowseOperations.h"
#include "core/SessionCaches.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

class ManagedSessionCaches final : public SessionCaches {
public:
    int Get(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, SessionCache*& out, bool create) override {
        return GetCacheForSession(sessionId, operation, out, create);
    }
    int Release(const std::string& sessionId, bool notNeeded) override {
        return notNeeded ? ReleaseCacheForSessionAndMarkAsNotNeeded(sessionId) : ReleaseCacheForSession(sessionId);
    }
    int Close(const std::string& sessionId) override { return CloseCacheForSession(sessionId); }

    VersionFilters_t& VersionFiltersOf(SessionCache& cache) override { return cache.getVersionFilter(); }
    uint64_t FiltersFillingOf(const SessionCache& cache) override { return cache.GetFiltersFilling(); }
    void TakeVersionFilters(SessionCache& cache, const VersionFilters_t& filters, uint64_t filling) override {
        cache.setVersionFilter(filters, filling);
    }

    RestoreSessionCache* AsRestore(SessionCache* cache) override { return dynamic_cast<RestoreSessionCache*>(cache); }
    const std::string& RestoreVectorPathOf(const RestoreSessionCache& cache) override {
        return cache.GetRstVectorPath();
    }
    void SetRestoreJobId(RestoreSessionCache& cache, uint64_t jobId) override { cache.SetJobId(jobId); }
    void SetRestoreVectorCreated(RestoreSessionCache& cache, bool created) override {
        cache.SetRstVectorCreated(created);
    }
    bool IsRestoreVectorCreated(const RestoreSessionCache& cache) override { return cache.GetRstVectorCreated(); }
};

class RequestScope final : public BrowseRequestScope {
public:
    browse_info_t& Info() override { return m_info; }
    BrowseState& State() override { return m_info; }
    QResultProcessorsMap_t& Processors() override { return m_processors; }

private:
    browse_info_t m_info;
    QResultProcessorsMap_t m_processors;
};

std::unique_ptr<BrowseRequestScope> MakeRequestScope() { return std::make_unique<RequestScope>(); }

}  // namespace

void RegisterResults() {
    static ManagedSessionCaches* caches = new ManagedSessionCaches();  // never destroyed: requests may run during exit
    SessionCaches::Register(*caches);
    BrowseOperations::RegisterScopeMaker(MakeRequestScope);
}

}  // namespace I2
