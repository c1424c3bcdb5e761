#include "core/SessionRestoreVector.h"

#include "core/BrowseOpType.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

KeskError GetRestoreSessionCache(const std::string& sessionId, RestoreSessionCache*& cache) {
    SessionCache* found = nullptr;
    (void)GetCacheForSession(sessionId, BROWSE_OP_SYNTHETIC_FULL, found, true);  // told by the null below
    cache = dynamic_cast<RestoreSessionCache*>(found);
    if (cache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    return KeskError();
}

namespace SessionRestoreVector {
const std::string& PathOf(const RestoreSessionCache& cache) { return cache.GetRstVectorPath(); }
void SetJobId(RestoreSessionCache& cache, uint64_t jobId) { cache.SetJobId(jobId); }
void MarkCreated(RestoreSessionCache& cache) { cache.SetRstVectorCreated(true); }
bool IsCreated(const RestoreSessionCache& cache) { return cache.GetRstVectorCreated(); }
}  // namespace SessionRestoreVector

}  // namespace I2
