/*
 * Finds a session's cache through the registered keeper and gives out its version filters, by copy
 * or by pointer. The copying form calls the in-place one, so both fail alike and neither makes a
 * cache.
 */
#include "core/SessionVersionFilters.h"

#include "core/SessionCaches.h"
#include "core/VersionFilters.h"

namespace I2 {

KeskError GetSessionVersionFilters(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, VersionFilters_t& filters) {
    VersionFilters_t* own = nullptr;
    KeskError err = GetSessionVersionFiltersInPlace(sessionId, operation, own);
    if (err.IsError()) return err;
    // Reached only on success, so own is set; after a failure filters keeps the caller's value.
    filters = *own;
    return KeskError();
}

KeskError GetSessionVersionFiltersInPlace(const std::string& sessionId, BROWSE_REQ_OPTYPE operation,
                                          VersionFilters_t*& filters) {
    SessionCaches* caches = SessionCaches::Registered();
    SessionCache* cache = nullptr;
    // A missing cache is told by the null below.
    if (caches != nullptr) (void)caches->Get(sessionId, operation, cache, false);
    if (cache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    filters = &caches->VersionFiltersOf(*cache);
    return KeskError();
}

}  // namespace I2
