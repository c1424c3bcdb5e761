#include "base/IdxNamedMutex.h"
#include "base/Mutex.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace I2::Utils {

// A re-entrant lock with a timed wait, built on a condition variable so that every tool that
// checks locking (ThreadSanitizer) sees each step of it.
struct IdxNamedMutex::Shared {
    Mutex mutex;
    std::condition_variable released;
    std::thread::id owner GUARDED_BY(mutex);  // none while free
    int depth GUARDED_BY(mutex) = 0;  // how often the owner holds it
};

namespace {

struct Registry {
    Mutex mutex;
    // An entry lives while some IdxNamedMutex of its name does.
    std::map<std::string, std::weak_ptr<IdxNamedMutex::Shared>> byName GUARDED_BY(mutex);
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

std::shared_ptr<IdxNamedMutex::Shared> Find(const std::string& name) {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    std::shared_ptr<IdxNamedMutex::Shared> shared = registry.byName[name].lock();
    if (!shared) {
        shared = std::make_shared<IdxNamedMutex::Shared>();
        registry.byName[name] = shared;
    }
    // Drop the entries of names no one holds any more, so the map stays small.
    for (auto it = registry.byName.begin(); it != registry.byName.end();) {
        it = it->second.expired() ? registry.byName.erase(it) : std::next(it);
    }
    return shared;
}

}  // namespace

IdxNamedMutex::IdxNamedMutex(const std::string& name) : m_name(name), m_shared(Find(name)) {}

IdxNamedMutex::~IdxNamedMutex() {
    if (m_locked) Unlock();
}

bool IdxNamedMutex::Lock(int timeoutSeconds) {
    if (m_locked) return true;
    MutexLock lock(m_shared->mutex);
    std::thread::id me = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0));
    while (m_shared->depth != 0 && m_shared->owner != me) {
        if (timeoutSeconds < 0) {
            lock.Wait(m_shared->released);
        } else if (lock.WaitUntil(m_shared->released, deadline) == std::cv_status::timeout &&
                   m_shared->depth != 0 && m_shared->owner != me) {
            return false;
        }
    }
    m_shared->owner = me;
    ++m_shared->depth;
    m_locked = true;
    return true;
}

void IdxNamedMutex::Unlock() {
    if (!m_locked) return;
    m_locked = false;
    {
        MutexLock lock(m_shared->mutex);
        if (--m_shared->depth == 0) m_shared->owner = std::thread::id();
    }
    m_shared->released.notify_all();
}

IdxNamedMutexLock::IdxNamedMutexLock(const std::string& name, int timeoutSeconds) : m_mutex(name) {
    m_mutex.Lock(timeoutSeconds);
}

}  // namespace I2::Utils
