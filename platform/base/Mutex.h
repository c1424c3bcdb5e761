// Mutex and MutexLock: std::mutex and its scoped lock, annotated so that Clang's -Wthread-safety
// checks what each mutex guards (ThreadAnnotations.h); libstdc++'s own carry no annotations.
// At run time they are std::mutex and std::unique_lock, nothing more. RecursiveMutex and
// RecursiveMutexLock are the same over std::recursive_mutex, for the few locks a thread really
// takes again while it holds them; say beside each why.
//
// A condition variable waits through the lock that holds its mutex: Wait and WaitUntil let go of
// the mutex while they wait and hold it again when they return, so to the analysis the mutex stays
// held throughout, and the condition waited for is written as a loop in the annotated function:
//
//   MutexLock lock(m_mutex);
//   while (!m_stopping) lock.Wait(m_wake);
//
// Thread rules: those of std::mutex. A MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadAnnotations.h"

namespace I2 {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    // Takes the mutex when it is free: true when taken.
    bool TryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    // Tells the analysis that the calling thread holds the mutex, where it cannot see so: in a
    // lambda that a function holding it hands to a template. Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets go of the mutex for a stretch of the scope, and takes it again.
    void Unlock() RELEASE() { m_lock.unlock(); }
    void Lock() ACQUIRE() { m_lock.lock(); }

    // Waits for a notification of wake (or a spurious wake-up), the mutex let go of meanwhile.
    void Wait(std::condition_variable& wake) { wake.wait(m_lock); }
    // The same, up to deadline: std::cv_status::timeout once it has passed.
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& wake, const std::chrono::time_point<Clock, Duration>& deadline) {
        return wake.wait_until(m_lock, deadline);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

// The analysis knows no re-entry: to it a RecursiveMutex is held or not, and a second hold in the
// same function is an error. A nested hold is taken in a function of its own (a callee, a lambda),
// which is where re-entry happens anyway.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    // Takes the mutex when it is free or the calling thread holds it already: true when taken.
    bool TryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~RecursiveMutexLock() RELEASE() { m_mutex.Unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& m_mutex;
};

}  // namespace I2
