// SessionCaches are the browse sessions' caches as core and the roads below the results subsystem
// reach them: the cache a request holds while its operation runs and gives back in the browse
// dispatch's tail, the version filters it keeps, and the restore vector a restore-type cache
// names. The caches, their manager and its clean-up belong to the results subsystem, which
// registers its entry points here once, in the library's registration
// (library/SubsystemRegistration.h), so that core names no class of it.
// While nothing is registered, no session has a cache (Get answers -1, as without a manager).
// Threads: registered before any request is handed in; the entry points are thread-safe as the
// manager is, and a cache itself belongs to the thread that holds it.
#pragma once

#include <cstdint>
#include <string>

#include "core/BrowseOpType.h"

namespace I2 {

class RestoreSessionCache;
class SessionCache;
struct VersionFilters_t;

class SessionCaches {
public:
    virtual ~SessionCaches() = default;

    // The answers of the manager: 0 found (and held), 1 made and held, -1 no manager, -3 a
    // bounded lock wait timed out, -4 absent and not made (create false).
    virtual int Get(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, SessionCache*& out, bool create) = 0;
    // Gives back the calling thread's hold on the session's caches; notNeeded lets the next
    // clean-up take them once nobody holds them.
    virtual int Release(const std::string& sessionId, bool notNeeded) = 0;
    // Closes every cache whose session id begins with sessionId.
    virtual int Close(const std::string& sessionId) = 0;

    // The browse job's version filters the cache took, and the job's filling they came from.
    virtual VersionFilters_t& VersionFiltersOf(SessionCache& cache) = 0;
    virtual uint64_t FiltersFillingOf(const SessionCache& cache) = 0;
    virtual void TakeVersionFilters(SessionCache& cache, const VersionFilters_t& filters, uint64_t filling) = 0;

    // The cache as a restore-type one, or null when it is of another kind.
    virtual RestoreSessionCache* AsRestore(SessionCache* cache) = 0;
    virtual const std::string& RestoreVectorPathOf(const RestoreSessionCache& cache) = 0;
    virtual void SetRestoreJobId(RestoreSessionCache& cache, uint64_t jobId) = 0;
    virtual void SetRestoreVectorCreated(RestoreSessionCache& cache, bool created) = 0;
    virtual bool IsRestoreVectorCreated(const RestoreSessionCache& cache) = 0;

    // Registers the caches' keeper; it must live until the process ends. A keeper registered again
    // replaces the first.
    static void Register(SessionCaches& keeper);
    // The registered keeper, or null.
    static SessionCaches* Registered();
};

}  // namespace I2
