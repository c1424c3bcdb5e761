/*
 * Keeps sent messages in one process-wide list under a mutex, with a counter that makes coming
 * sends fail.
 */
#include "base/Mutex.h"
#include "dbmanager/LogManagerOutbox.h"

namespace I2 {

LogManagerOutbox* LogManagerOutbox::Instance() {
    static LogManagerOutbox instance;
    return &instance;
}

KeskError LogManagerOutbox::Send(const KeskMessageBase& msg) {
    MutexLock lock(m_mutex);
    // After FailNextSends(2), two sends are refused and the third is recorded.
    if (m_failuresLeft > 0) {
        --m_failuresLeft;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The log manager refused [%s]", msg.getClassName().c_str());
    }
    m_messages.push_back(msg);
    return KeskError();
}

std::vector<KeskMessageBase> LogManagerOutbox::GetMessages() const {
    MutexLock lock(m_mutex);
    // Returns a copy, so later sends do not alter it.
    return m_messages;
}

void LogManagerOutbox::FailNextSends(int count) {
    MutexLock lock(m_mutex);
    // Replaces any refusals still left instead of adding to them.
    m_failuresLeft = count;
}

void LogManagerOutbox::Reset() {
    MutexLock lock(m_mutex);
    m_messages.clear();
    m_failuresLeft = 0;
}

}  // namespace I2
