#include "base/IdxNamedMutex.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace I2::Utils {

// A re-entrant lock with a timed wait, built on a condition variable so that every tool that
// checks locking (ThreadSanitizer) sees each step of it.
struct IdxNamedMutex::Shared {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;  // guarded by mutex; none while free
    int depth = 0;          // guarded by mutex; how often the owner holds it
};

namespace {

struct Registry {
    std::mutex mutex;
    // guarded by mutex; an entry lives while some IdxNamedMutex of its name does
    std::map<std::string, std::weak_ptr<IdxNamedMutex::Shared>> byName;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

std::shared_ptr<IdxNamedMutex::Shared> Find(const std::string& name) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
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
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    std::thread::id me = std::this_thread::get_id();
    auto free = [this, me] { return m_shared->depth == 0 || m_shared->owner == me; };
    if (timeoutSeconds < 0) {
        m_shared->released.wait(lock, free);
    } else if (!m_shared->released.wait_for(lock, std::chrono::seconds(timeoutSeconds), free)) {
        return false;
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
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (--m_shared->depth == 0) m_shared->owner = std::thread::id();
    }
    m_shared->released.notify_all();
}

IdxNamedMutexLock::IdxNamedMutexLock(const std::string& name, int timeoutSeconds) : m_mutex(name) {
    m_mutex.Lock(timeoutSeconds);
}

}  // namespace I2::Utils
