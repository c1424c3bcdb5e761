// The session-cache manager keeps one session cache per browse session id for the whole process:
// it hands a cache out to a request (making it on the session's first request, of the class the
// request's browse operation calls for), takes it back, closes it on request, and runs one
// clean-up thread that deletes caches nobody holds once they have been idle too long.
//
// The manager's state is class-level and lives until the process ends; the manager and its
// thread are made by the first call of any entry point. The entry points for the other
// subsystems are the free functions at the end, which answer plain integers:
//   0 found or done, 1 created, -1 no manager, -3 a bounded lock wait timed out,
//   -4 absent and not created.
//
// Closing. Closing a session id closes every cache whose id begins with it: the session's own and
// those of its fan-out workers and internal finds, whose ids all begin with it. A closed cache
// that nobody holds is deleted at once; one that is held moves to the failure list, where its
// holders still release it (a release by session id finds it there), and the clean-up deletes it
// once nobody holds it. A closed id can be created again at once; the new cache is independent.
//
// The clean-up thread: each pass reads RESULT_CACHE_CLEANUP_SLEEPTIME (milliseconds; an unset
// key keeps the last value read; a value that is 0 or below pauses 1000 ms, so the thread never
// spins), pauses through I2::Utils::Clock, deletes the failure list's caches that nobody holds,
// reads RESULT_CACHE_IDLE_TIME (seconds; unset: 0) and deletes every registered cache that nobody
// holds and whose idle time (now minus its last access) exceeds that limit.
//
// Locks: m_SemLock guards the registry and the hold state of registered caches;
// m_FailedToCloseSessionslock the failure list and the hold state of its caches. Order: m_SemLock
// before m_FailedToCloseSessionslock. Finding, creating and closing wait on m_SemLock without
// bound; releasing waits at most gMaxWaitTimeforlock milliseconds.
#pragma once

#include <cstdint>
#include <string>

#include "core/BrowseOpType.h"

class KeskSemaphore;

namespace I2 {

class SessionCache;

class SessionCacheManager {
public:
    // The clean-up pause taken when the setting is unset, 0 or negative.
    static constexpr int kMinimumCleanupPauseMs = 1000;

    // Makes the manager on first use (reading SORT_CACHE_MAX_LOCK_WAIT_TIME into
    // gMaxWaitTimeforlock, which an unset key leaves as it is, and starting the clean-up
    // thread) and gives it out. Always 0.
    static int GetInstance(SessionCacheManager*& out);

    // 0 found (and acquired); 1 made, registered and acquired, of the class the operation calls
    // for; -4 absent with create false (out untouched, nothing registered). A cache keeps the
    // class it was made with whatever operation later requests carry.
    int GetSessionCache(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, SessionCache*& out, bool create);
    // Give back the calling thread's hold on the caches of sessionId (registered, and closed
    // ones on the failure list). An id nobody registered is no error. 0; -3 when the registry
    // lock is not taken within gMaxWaitTimeforlock (the hold stays).
    int ReleaseCacheForSession(const std::string& sessionId);
    // The same, and the caches go at the next clean-up pass once nobody holds them.
    int ReleaseCacheForSessionAndMarkAsNotNeeded(const std::string& sessionId);
    // Closes every cache whose session id begins with sessionId (see the top). 0.
    int CloseSession(const std::string& sessionId);

    // The clean-up thread's body; never returns.
    static void* pruneCache(void* unused);

    // --- Test hooks. The thread parked waits at the top of its loop; a pass run on demand then
    // cannot race it, and the tests drive the clock with FakeClock.
    // Makes the manager if needed; returns once the thread is parked.
    static void ParkCleanupThreadForTests();
    static void UnparkCleanupThreadForTests();
    // Runs one pass on the calling thread, without its pause; returns the pause the pass took.
    // REQUIRES: the thread is parked.
    static int RunCleanupPassForTests();
    static size_t RegisteredCountForTests();
    static size_t FailureListSizeForTests();
    // The registry lock, for holding it across a bounded wait.
    static KeskSemaphore& RegistryLockForTests();

private:
    SessionCacheManager() = default;

    int Release(const std::string& sessionId, bool notNeeded);
    // Step 1 of a pass: reads the pause setting and returns the pause to take.
    static int ReadCleanupPause();
    // Steps 2 to 4 of a pass: what remains after the pause.
    static void PruneOnce();
};

// The entry points of the other subsystems; each obtains the manager first.
int GetCacheForSession(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, SessionCache*& out, bool create);
int ReleaseCacheForSession(const std::string& sessionId);
int ReleaseCacheForSessionAndMarkAsNotNeeded(const std::string& sessionId);
int CloseCacheForSession(const std::string& sessionId);

}  // namespace I2
