/*
 * A small state machine under one mutex that passes a byte string from an offering thread to a log
 * in play and carries the verdict back. The state goes from none to offered, to taken, to kept or
 * refused, and returns to none once the offerer has read the answer.
 */
#include "framework/CommitInfoHandover.h"
#include "base/Mutex.h"

#include <utility>

namespace I2 {

bool CommitInfoHandover::Offer(const std::string& bytes) {
    MutexLock lock(m_mutex);
    if (m_playing == 0 || m_state != State::kNone) return false;
    m_state = State::kOffered;
    m_bytes = bytes;
    return true;
}

bool CommitInfoHandover::Await() {
    MutexLock lock(m_mutex);
    while (m_state != State::kKept && m_state != State::kRefused) lock.Wait(m_answered);
    const bool kept = m_state == State::kKept;
    // Cleared only here, so a second Offer is turned down until the first has been awaited.
    m_state = State::kNone;
    return kept;
}

void CommitInfoHandover::LogStarts() {
    MutexLock lock(m_mutex);
    ++m_playing;
}

bool CommitInfoHandover::Take(std::string& bytes) {
    MutexLock lock(m_mutex);
    if (m_state != State::kOffered) return false;
    m_state = State::kTaken;
    bytes = std::move(m_bytes);
    m_bytes.clear();
    return true;
}

void CommitInfoHandover::LogEnds(bool took, bool committed) {
    {
        MutexLock lock(m_mutex);
        --m_playing;
        if (took) {
            m_state = committed ? State::kKept : State::kRefused;
        } else if (m_state == State::kOffered && m_playing == 0) {
            // Offered after this log's unit had written its played record: no log is left to take it.
            m_state = State::kRefused;
            m_bytes.clear();
        } else {
            // Nothing to announce: no offer is open, or another log still plays and may take or
            // answer it.
            return;
        }
    }
    m_answered.notify_all();
}

}  // namespace I2
