// KeskSemaphore: a counting semaphore; with a count of 1 it serves as a mutex that another
// thread may release. Wait takes one unit, waiting without limit or for at most a number of
// milliseconds; Release gives one back. Thread-safe.
//
// Used as a lock, a semaphore can guard members for the thread-safety analysis (GUARDED_BY): the
// scope of a KeskSemaphoreRelease counts as holding it. Wait and Release carry no annotation, since
// a semaphore may also signal from one thread to another.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

class CAPABILITY("semaphore") KeskSemaphore {
public:
    // Error number of a Wait that timed out (ETIMEDOUT).
    static constexpr int kTimedOutErrNo = 110;

    explicit KeskSemaphore(int count = 1) : m_count(count) {}
    KeskSemaphore(const KeskSemaphore&) = delete;
    KeskSemaphore& operator=(const KeskSemaphore&) = delete;

    // Takes one unit, waiting as long as it takes.
    KeskError Wait();
    // Takes one unit within timeoutMs milliseconds (negative: no limit). On time-out: a failure
    // with number kTimedOutErrNo, and no unit taken.
    KeskError Wait(int timeoutMs);
    void Release();

    int GetCount() const;

private:
    mutable I2::Mutex m_mutex;
    std::condition_variable m_available;
    int m_count GUARDED_BY(m_mutex);
};

// Gives back one unit of a semaphore when the scope ends: for a unit taken by a successful Wait.
class SCOPED_CAPABILITY KeskSemaphoreRelease {
public:
    explicit KeskSemaphoreRelease(KeskSemaphore& semaphore) ACQUIRE(semaphore) : m_semaphore(semaphore) {}
    ~KeskSemaphoreRelease() RELEASE() { m_semaphore.Release(); }
    KeskSemaphoreRelease(const KeskSemaphoreRelease&) = delete;
    KeskSemaphoreRelease& operator=(const KeskSemaphoreRelease&) = delete;

private:
    KeskSemaphore& m_semaphore;
};
