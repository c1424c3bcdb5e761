#include "base/KeskSemaphore.h"
#include "base/Mutex.h"

#include <algorithm>
#include <chrono>

KeskError KeskSemaphore::Wait() { return Wait(-1); }

KeskError KeskSemaphore::Wait(int timeoutMs) {
    I2::MutexLock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (m_count <= 0) {
        if (timeoutMs < 0) {
            lock.Wait(m_available);
        } else if (lock.WaitUntil(m_available, deadline) == std::cv_status::timeout && m_count <= 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, kTimedOutErrNo, "Timed out after [%d] ms waiting for a semaphore",
                                           timeoutMs);
        }
    }
    --m_count;
    return KeskError();
}

void KeskSemaphore::Release() {
    {
        I2::MutexLock lock(m_mutex);
        ++m_count;
    }
    m_available.notify_one();
}

int KeskSemaphore::GetCount() const {
    I2::MutexLock lock(m_mutex);
    return m_count;
}
