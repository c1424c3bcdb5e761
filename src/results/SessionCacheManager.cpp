#include "results/SessionCacheManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/KeskSemaphore.h"
#include "base/KeskThread.h"
#include "base/Mutex.h"
#include "core/ConfigKeys.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

// gMaxWaitTimeforlock at load; a reset of the once-per-process reads puts it back.
constexpr int32_t kLoadTimeLockWaitMs = 2000;

// The manager's class-level state. Made once and never destroyed: the clean-up thread runs until
// the process ends, so nothing it touches may be torn down by the static destructors.
struct ManagerState {
    std::map<std::string, std::unique_ptr<SessionCache>> m_SessionToSortReqHandler GUARDED_BY(*m_SemLock);
    std::unique_ptr<KeskSemaphore> m_SemLock = std::make_unique<KeskSemaphore>(1);
    std::vector<std::unique_ptr<SessionCache>> m_FailedToCloseSessions GUARDED_BY(*m_FailedToCloseSessionslock);
    std::unique_ptr<KeskSemaphore> m_FailedToCloseSessionslock = std::make_unique<KeskSemaphore>(1);
    KeskThread m_CleanupThread;
    // Written under m_SemLock; read without it once set, so that a bounded release is not
    // held up behind the registry lock just to find the manager.
    std::atomic<bool> m_Instantiated{false};
    std::atomic<SessionCacheManager*> m_pInstance{nullptr};
    std::atomic<bool> lockWaitUnread{true};      // SORT_CACHE_MAX_LOCK_WAIT_TIME still to be read

    std::atomic<int> cleanupSleepMs{0};  // the pause setting as last read

    Mutex parkMutex;
    std::condition_variable parkChanged;
    bool parkRequested GUARDED_BY(parkMutex) = false;
    bool parked GUARDED_BY(parkMutex) = false;
};

ManagerState& State() {
    static ManagerState* state = new ManagerState();
    return *state;
}

// An unbounded wait ends only with the unit taken.
void WaitUnbounded(KeskSemaphore& semaphore) { (void)semaphore.Wait(); }

// A reset of the once-per-process reads (tests) makes the next GetInstance read the lock wait
// again, from its value at load.
[[maybe_unused]] const bool kResetHookAdded = [] {
    Utils::ConfigLoader::AddResetHook([] {
        SetMaxWaitTimeforlock(kLoadTimeLockWaitMs);
        State().lockWaitUnread.store(true);
    });
    return true;
}();

std::unique_ptr<SessionCache> MakeCache(const std::string& sessionId, BROWSE_REQ_OPTYPE operation) {
    switch (operation) {
        case BROWSE_OP_FILTERED_BROWSE:
        case BROWSE_OP_VOLUME_BROWSE:
            return std::make_unique<FilteredBrowseSessionCache>(sessionId);
        case BROWSE_OP_RESTORE:
        case BROWSE_OP_RESTORE_ALL_VERSIONS:
        case BROWSE_OP_SYNTHETIC_FULL:
        case BROWSE_OP_LIVE_RESTORE:
            return std::make_unique<RestoreSessionCache>(sessionId);
        default:
            return std::make_unique<SessionCache>(sessionId);
    }
}

void WaitWhileParked() {
    ManagerState& state = State();
    MutexLock lock(state.parkMutex);
    if (!state.parkRequested) return;
    state.parked = true;
    state.parkChanged.notify_all();
    while (state.parkRequested) lock.Wait(state.parkChanged);
    state.parked = false;
}

// Waits in real time, not on the process's replaceable clock: the thread only idles here, and a
// fake clock that a test holds still must not run on because this thread waits. False when a park
// was asked for meanwhile (the wait ends at once).
bool PauseUnlessParked(int64_t milliseconds) {
    ManagerState& state = State();
    MutexLock lock(state.parkMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!state.parkRequested) {
        if (lock.WaitUntil(state.parkChanged, deadline) == std::cv_status::timeout) return !state.parkRequested;
    }
    return false;
}

}  // namespace

int SessionCacheManager::GetInstance(SessionCacheManager*& out) {
    ManagerState& state = State();
    if (state.m_Instantiated.load() && !state.lockWaitUnread.load()) {
        out = state.m_pInstance.load();
        return 0;
    }
    WaitUnbounded(*state.m_SemLock);
    KeskSemaphoreRelease release(*state.m_SemLock);
    if (state.lockWaitUnread.exchange(false)) {
        int value = GetMaxWaitTimeforlock();
        // An unset key leaves the value as it is.
        (void)Utils::ConfigLoader().GetProperty(CONFIGID_SORT_CACHE_MAX_LOCK_WAIT_TIME, "", value);
        SetMaxWaitTimeforlock(value);
    }
    if (!state.m_Instantiated.load()) {
        state.m_pInstance.store(new SessionCacheManager());
        // Without the thread caches are only dropped by closing; requests still work.
        (void)state.m_CleanupThread.createThread(&SessionCacheManager::pruneCache, nullptr);
        state.m_Instantiated.store(true);
    }
    out = state.m_pInstance.load();
    return 0;
}

int SessionCacheManager::GetSessionCache(const std::string& sessionId, BROWSE_REQ_OPTYPE operation,
                                         SessionCache*& out, bool create) {
    ManagerState& state = State();
    WaitUnbounded(*state.m_SemLock);
    KeskSemaphoreRelease release(*state.m_SemLock);
    auto found = state.m_SessionToSortReqHandler.find(sessionId);
    if (found != state.m_SessionToSortReqHandler.end()) {
        found->second->AcquireCache();
        out = found->second.get();
        return 0;
    }
    if (!create) return -4;
    std::unique_ptr<SessionCache> cache = MakeCache(sessionId, operation);
    cache->AcquireCache();
    out = cache.get();
    state.m_SessionToSortReqHandler.emplace(sessionId, std::move(cache));
    return 1;
}

int SessionCacheManager::Release(const std::string& sessionId, bool notNeeded) {
    ManagerState& state = State();
    if (state.m_SemLock->Wait(GetMaxWaitTimeforlock()).IsError()) return -3;
    KeskSemaphoreRelease release(*state.m_SemLock);
    auto give = [notNeeded](SessionCache& cache) {
        notNeeded ? cache.ReleaseCacheAndMarkAsNotNeeded() : cache.ReleaseCache();
    };
    auto found = state.m_SessionToSortReqHandler.find(sessionId);
    if (found != state.m_SessionToSortReqHandler.end()) give(*found->second);

    // A cache closed while this request held it left the registry; the request gives it back
    // here, or the clean-up could never delete it.
    WaitUnbounded(*state.m_FailedToCloseSessionslock);
    KeskSemaphoreRelease releaseFailed(*state.m_FailedToCloseSessionslock);
    for (std::unique_ptr<SessionCache>& closed : state.m_FailedToCloseSessions) {
        if (closed->GetSessionId() == sessionId && closed->IsAcquiredByThisThread()) give(*closed);
    }
    return 0;
}

int SessionCacheManager::ReleaseCacheForSession(const std::string& sessionId) { return Release(sessionId, false); }

int SessionCacheManager::ReleaseCacheForSessionAndMarkAsNotNeeded(const std::string& sessionId) {
    return Release(sessionId, true);
}

int SessionCacheManager::CloseSession(const std::string& sessionId) {
    ManagerState& state = State();
    EvDebug logger;
    WaitUnbounded(*state.m_SemLock);
    KeskSemaphoreRelease release(*state.m_SemLock);
    auto& registry = state.m_SessionToSortReqHandler;
    // The ids that begin with sessionId form one run of the ordered map, from its lower bound.
    for (auto it = registry.lower_bound(sessionId);
         it != registry.end() && it->first.compare(0, sessionId.size(), sessionId) == 0;) {
        logger.DebugLvl(3, "SessionCacheManager::CloseSession", "Closing session [%s]", sessionId.c_str());
        std::unique_ptr<SessionCache> cache = std::move(it->second);
        it = registry.erase(it);
        if (!cache->IsAcquired()) continue;  // deleted here, at the end of this step
        logger.DebugLvl(3, "SessionCacheManager::CloseSession", "Adding session [%s] to failure list",
                        sessionId.c_str());
        WaitUnbounded(*state.m_FailedToCloseSessionslock);
        KeskSemaphoreRelease releaseFailed(*state.m_FailedToCloseSessionslock);
        state.m_FailedToCloseSessions.push_back(std::move(cache));
    }
    return 0;
}

int SessionCacheManager::ReadCleanupPause() {
    ManagerState& state = State();
    int value = state.cleanupSleepMs.load();
    // An unset key keeps the value of the previous pass.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_RESULT_CACHE_CLEANUP_SLEEPTIME, "", value);
    state.cleanupSleepMs.store(value);
    // A pause of 0 would make the thread spin on the registry lock.
    return value > 0 ? value : kMinimumCleanupPauseMs;
}

void SessionCacheManager::PruneOnce() {
    ManagerState& state = State();
    {
        WaitUnbounded(*state.m_FailedToCloseSessionslock);
        KeskSemaphoreRelease release(*state.m_FailedToCloseSessionslock);
        auto& closed = state.m_FailedToCloseSessions;
        closed.erase(std::remove_if(closed.begin(), closed.end(),
                                    [](const std::unique_ptr<SessionCache>& cache) { return !cache->IsAcquired(); }),
                     closed.end());
    }

    int idleLimit = 0;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_RESULT_CACHE_IDLE_TIME, "", idleLimit);

    WaitUnbounded(*state.m_SemLock);
    KeskSemaphoreRelease release(*state.m_SemLock);
    const int64_t now = static_cast<int64_t>(Utils::Clock::Now());
    auto& registry = state.m_SessionToSortReqHandler;
    for (auto it = registry.begin(); it != registry.end();) {
        const SessionCache& cache = *it->second;
        const int64_t idle = now - static_cast<int64_t>(cache.GetLastAccessTime());
        if (!cache.IsAcquired() && idle > idleLimit) {
            it = registry.erase(it);
        } else {
            ++it;
        }
    }
}

void* SessionCacheManager::pruneCache(void*) {
    for (;;) {
        WaitWhileParked();
        const int pause = ReadCleanupPause();
        if (!PauseUnlessParked(pause)) continue;
        PruneOnce();
    }
    return nullptr;
}

void SessionCacheManager::ParkCleanupThreadForTests() {
    SessionCacheManager* manager = nullptr;
    (void)GetInstance(manager);  // always 0; it starts the thread
    ManagerState& state = State();
    MutexLock lock(state.parkMutex);
    state.parkRequested = true;
    state.parkChanged.notify_all();  // ends the thread's pause
    while (!state.parked) lock.Wait(state.parkChanged);
}

void SessionCacheManager::UnparkCleanupThreadForTests() {
    ManagerState& state = State();
    MutexLock lock(state.parkMutex);
    state.parkRequested = false;
    state.parkChanged.notify_all();
}

int SessionCacheManager::RunCleanupPassForTests() {
    const int pause = ReadCleanupPause();
    PruneOnce();
    return pause;
}

size_t SessionCacheManager::RegisteredCountForTests() {
    ManagerState& state = State();
    WaitUnbounded(*state.m_SemLock);
    KeskSemaphoreRelease release(*state.m_SemLock);
    return state.m_SessionToSortReqHandler.size();
}

size_t SessionCacheManager::FailureListSizeForTests() {
    ManagerState& state = State();
    WaitUnbounded(*state.m_FailedToCloseSessionslock);
    KeskSemaphoreRelease release(*state.m_FailedToCloseSessionslock);
    return state.m_FailedToCloseSessions.size();
}

KeskSemaphore& SessionCacheManager::RegistryLockForTests() { return *State().m_SemLock; }

namespace {

// The manager for an entry point, or null after logging the failure for sessionId.
SessionCacheManager* ManagerFor(const std::string& sessionId) {
    SessionCacheManager* manager = nullptr;
    if (SessionCacheManager::GetInstance(manager) != 0 || manager == nullptr) {
        EvDebug().DebugLvl(1, "SessionCacheManager::GetInstance", "Get instance failed for session [%s]",
                           sessionId.c_str());
        return nullptr;
    }
    return manager;
}

}  // namespace

int GetCacheForSession(const std::string& sessionId, BROWSE_REQ_OPTYPE operation, SessionCache*& out, bool create) {
    SessionCacheManager* manager = ManagerFor(sessionId);
    return manager ? manager->GetSessionCache(sessionId, operation, out, create) : -1;
}

int ReleaseCacheForSession(const std::string& sessionId) {
    SessionCacheManager* manager = ManagerFor(sessionId);
    return manager ? manager->ReleaseCacheForSession(sessionId) : -1;
}

int ReleaseCacheForSessionAndMarkAsNotNeeded(const std::string& sessionId) {
    SessionCacheManager* manager = ManagerFor(sessionId);
    return manager ? manager->ReleaseCacheForSessionAndMarkAsNotNeeded(sessionId) : -1;
}

int CloseCacheForSession(const std::string& sessionId) {
    SessionCacheManager* manager = ManagerFor(sessionId);
    return manager ? manager->CloseSession(sessionId) : -1;
}

}  // namespace I2
