#include "base/KeskSemaphore.h"

#include <chrono>

KeskError KeskSemaphore::Wait() { return Wait(-1); }

KeskError KeskSemaphore::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto available = [this] { return m_count > 0; };
    if (timeoutMs < 0) {
        m_available.wait(lock, available);
    } else if (!m_available.wait_for(lock, std::chrono::milliseconds(timeoutMs), available)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kTimedOutErrNo, "Timed out after [%d] ms waiting for a semaphore",
                                       timeoutMs);
    }
    --m_count;
    return KeskError();
}

void KeskSemaphore::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }
    m_available.notify_one();
}

int KeskSemaphore::GetCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
