// The restore-vector state a synthetic full's session cache holds (the job, the restore-vector
// directory the browse dispatch recorded, whether the vector was written), for the qualifier,
// which runs on the dispatch's session without the session-cache manager's headers. Thread-safe
// as the session-cache manager is; the cache itself is used by the request's one thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class RestoreSessionCache;

// The restore cache of the session (made when missing); 1001 "Failed to get Session Cache" when
// none can be had or the session's cache is of another kind. The caller's thread holds it until
// the dispatch's common tail releases the session.
KeskError GetRestoreSessionCache(const std::string& sessionId, RestoreSessionCache*& cache);

namespace SessionRestoreVector {
const std::string& PathOf(const RestoreSessionCache& cache);
void SetJobId(RestoreSessionCache& cache, uint64_t jobId);
void MarkCreated(RestoreSessionCache& cache);
bool IsCreated(const RestoreSessionCache& cache);
}  // namespace SessionRestoreVector

}  // namespace I2
