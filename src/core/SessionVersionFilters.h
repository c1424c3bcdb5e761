// The version filters a browse session's cache holds: what the browse dispatch filled for the
// session's request, for a road (the synthetic full's qualifier) that runs on the dispatch's
// session without holding its cache itself. Thread-safe as the session-cache manager is.
#pragma once

#include <string>

#include "base/KeskError.h"
#include "core/BrowseOpType.h"

namespace I2 {

struct VersionFilters_t;

// A copy of the filters of the session's cache of the operation; 1001 "Failed to get Session
// Cache" when the session has no cache (nothing is made).
KeskError GetSessionVersionFilters(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, VersionFilters_t& filters);
// The filters of the session's cache of the operation themselves, for a road that changes them
// for the rest of the session; the same failure when the session has no cache. REQUIRES: the
// caller runs on the thread that holds the session (the pointer lives as long as its cache).
KeskError GetSessionVersionFiltersInPlace(const std::string& sessionId, BROWSE_REQ_OPTYPE operation,
                                          VersionFilters_t*& filters);

}  // namespace I2
