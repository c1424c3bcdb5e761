#include "core/SessionVersionFilters.h"

#include "core/VersionFilters.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

KeskError GetSessionVersionFilters(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, VersionFilters_t& filters) {
    VersionFilters_t* own = nullptr;
    KeskError err = GetSessionVersionFiltersInPlace(sessionId, operation, own);
    if (err.IsError()) return err;
    filters = *own;
    return KeskError();
}

KeskError GetSessionVersionFiltersInPlace(const std::string& sessionId, BROWSE_REQ_OPTYPE operation,
                                          VersionFilters_t*& filters) {
    SessionCache* cache = nullptr;
    (void)GetCacheForSession(sessionId, operation, cache, false);  // a missing cache is told by the null below
    if (cache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    filters = &cache->getVersionFilter();
    return KeskError();
}

}  // namespace I2
