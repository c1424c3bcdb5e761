#include "base/IdxNamedMutex.h"

#include <chrono>
#include <map>

namespace I2::Utils {

namespace {

struct Registry {
    std::mutex mutex;
    // guarded by mutex; an entry lives while some IdxNamedMutex of its name does
    std::map<std::string, std::weak_ptr<std::recursive_timed_mutex>> byName;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

std::shared_ptr<std::recursive_timed_mutex> Find(const std::string& name) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::shared_ptr<std::recursive_timed_mutex> mutex = registry.byName[name].lock();
    if (!mutex) {
        mutex = std::make_shared<std::recursive_timed_mutex>();
        registry.byName[name] = mutex;
    }
    // Drop the entries of names no one holds any more, so the map stays small.
    for (auto it = registry.byName.begin(); it != registry.byName.end();) {
        it = it->second.expired() ? registry.byName.erase(it) : std::next(it);
    }
    return mutex;
}

}  // namespace

IdxNamedMutex::IdxNamedMutex(const std::string& name) : m_name(name), m_mutex(Find(name)) {}

IdxNamedMutex::~IdxNamedMutex() {
    if (m_locked) Unlock();
}

bool IdxNamedMutex::Lock(int timeoutSeconds) {
    if (m_locked) return true;
    if (timeoutSeconds < 0) {
        m_mutex->lock();
        m_locked = true;
    } else {
        m_locked = m_mutex->try_lock_for(std::chrono::seconds(timeoutSeconds));
    }
    return m_locked;
}

void IdxNamedMutex::Unlock() {
    if (!m_locked) return;
    m_locked = false;
    m_mutex->unlock();
}

IdxNamedMutexLock::IdxNamedMutexLock(const std::string& name, int timeoutSeconds) : m_mutex(name) {
    m_mutex.Lock(timeoutSeconds);
}

}  // namespace I2::Utils
