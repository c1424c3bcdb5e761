#include "core/SessionRestoreVector.h"

#include "core/BrowseOpType.h"
#include "core/SessionCaches.h"

namespace I2 {

namespace {

// Every accessor below is handed a cache GetRestoreSessionCache found, so a keeper is registered.
SessionCaches& Caches() { return *SessionCaches::Registered(); }

}  // namespace

KeskError GetRestoreSessionCache(const std::string& sessionId, RestoreSessionCache*& cache) {
    cache = nullptr;
    SessionCaches* caches = SessionCaches::Registered();
    SessionCache* found = nullptr;
    // Told by the null below.
    if (caches != nullptr) (void)caches->Get(sessionId, BROWSE_OP_SYNTHETIC_FULL, found, true);
    if (found != nullptr) cache = caches->AsRestore(found);
    if (cache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    return KeskError();
}

namespace SessionRestoreVector {
const std::string& PathOf(const RestoreSessionCache& cache) { return Caches().RestoreVectorPathOf(cache); }
void SetJobId(RestoreSessionCache& cache, uint64_t jobId) { Caches().SetRestoreJobId(cache, jobId); }
void MarkCreated(RestoreSessionCache& cache) { Caches().SetRestoreVectorCreated(cache, true); }
bool IsCreated(const RestoreSessionCache& cache) { return Caches().IsRestoreVectorCreated(cache); }
}  // namespace SessionRestoreVector

}  // namespace I2
