// Named mutexes: every IdxNamedMutex of one name, anywhere in the process, is the same lock,
// held through a process-wide registry. The lock is re-entrant for the thread that holds it.
// IdxNamedMutexLock takes one for its own scope: it creates the mutex, locks it with a
// time-out in seconds (-1: no limit; 0: one try) and unlocks it at the end when it got it.
// Thread-safe; each object is used by one thread.
#pragma once

#include <memory>
#include <string>

namespace I2::Utils {

class IdxNamedMutex {
public:
    explicit IdxNamedMutex(const std::string& name);
    ~IdxNamedMutex();  // unlocks when this object holds the lock
    IdxNamedMutex(const IdxNamedMutex&) = delete;
    IdxNamedMutex& operator=(const IdxNamedMutex&) = delete;

    // True when the lock was taken within timeoutSeconds (-1: no limit).
    bool Lock(int timeoutSeconds);
    // REQUIRES: this object holds the lock.
    void Unlock();
    bool isLocked() const { return m_locked; }
    const std::string& getName() const { return m_name; }

    struct Shared;  // the lock of one name, held by the registry while some object names it

private:
    std::string m_name;
    std::shared_ptr<Shared> m_shared;
    bool m_locked = false;
};

class IdxNamedMutexLock {
public:
    IdxNamedMutexLock(const std::string& name, int timeoutSeconds);
    IdxNamedMutexLock(const IdxNamedMutexLock&) = delete;
    IdxNamedMutexLock& operator=(const IdxNamedMutexLock&) = delete;

    // True when the lock was taken.
    bool isLocked() const { return m_mutex.isLocked(); }

private:
    IdxNamedMutex m_mutex;
};

}  // namespace I2::Utils
