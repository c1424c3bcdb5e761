/*
 * Takes messages for one connection and passes each to a receiver, a sink or the in-memory record,
 * in that order of preference. SendXMLMessage first checks for an abort, then for a scripted
 * time-out, then for a scripted failure, and delivers only when none applies. The scripting calls,
 * the abort state and the record share one mutex with the sends, so a change made on another
 * thread takes effect between sends.
 */
#include "session/CKeskNetwork.h"

CKeskNetwork::CKeskNetwork(std::string connectionText) : m_connectionText(std::move(connectionText)) {}

KeskError CKeskNetwork::SendXMLMessage(const KeskMessageBase& msg, int flags, int timeout, bool& timedOut) {
    timedOut = false;
    I2::MutexLock lock(m_mutex);
    if (m_aborted) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Connection [%s] was aborted", m_connectionText.c_str());
    }
    // Attempts are numbered from 0 and counted even when they then time out or fail; sends refused
    // after an abort are not counted. The time-out test comes first, so it wins when both scripts
    // apply.
    const int attempt = m_attempts++;
    if (m_timeOutAfter >= 0 && attempt >= m_timeOutAfter) {
        timedOut = true;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Send on connection [%s] timed out after [%d] seconds",
                                       m_connectionText.c_str(), timeout);
    }
    if (m_failAfter >= 0 && attempt >= m_failAfter) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, m_failErrNo, "Send on connection [%s] failed",
                                       m_connectionText.c_str());
    }
    if (m_receiver) {
        // The receiver may take its time; the lock only guards the connection's own state.
        Receiver receiver = m_receiver;
        // The copy made above lets SetReceiver replace m_receiver while the call runs, and other
        // threads can use the connection meanwhile.
        lock.Unlock();
        return receiver(msg);
    }
    if (m_sink) return m_sink(msg);
    m_sent.push_back(SentMessage{msg, flags, timeout});
    return KeskError();
}

void CKeskNetwork::SetReceiver(Receiver receiver) {
    I2::MutexLock lock(m_mutex);
    m_receiver = std::move(receiver);
}

void CKeskNetwork::SetSink(Sink sink) {
    I2::MutexLock lock(m_mutex);
    m_sink = std::move(sink);
}

KeskError CKeskNetwork::AbortConnection(const CKeskNetworkStatus& status, int /*timeout*/, bool /*flag*/) {
    I2::MutexLock lock(m_mutex);
    // A scripted abort failure returns before m_aborted is set, so the connection goes on
    // accepting sends.
    if (m_abortErrNo != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, m_abortErrNo, "Abort of connection [%s] failed",
                                       m_connectionText.c_str());
    }
    m_aborted = true;
    m_abortStatus = status;
    return KeskError();
}

bool CKeskNetwork::IsPeerVQ() const {
    I2::MutexLock lock(m_mutex);
    return m_isPeerVQ;
}

std::string CKeskNetwork::GetConnectionStr() const {
    I2::MutexLock lock(m_mutex);
    return m_connectionText;
}

std::vector<CKeskNetwork::SentMessage> CKeskNetwork::GetSentMessages() const {
    I2::MutexLock lock(m_mutex);
    return m_sent;
}

size_t CKeskNetwork::GetSentCount() const {
    I2::MutexLock lock(m_mutex);
    return m_sent.size();
}

void CKeskNetwork::ClearSentMessages() {
    I2::MutexLock lock(m_mutex);
    m_sent.clear();
}

bool CKeskNetwork::IsAborted() const {
    I2::MutexLock lock(m_mutex);
    return m_aborted;
}

CKeskNetworkStatus CKeskNetwork::GetAbortStatus() const {
    I2::MutexLock lock(m_mutex);
    return m_abortStatus;
}

void CKeskNetwork::FailSendsAfter(int okSends, int errNo) {
    I2::MutexLock lock(m_mutex);
    // The limit is an absolute attempt number: with 5 attempts made and okSends 2 it becomes 7, so
    // attempts 5 and 6 pass and 7 is the first to fail. A negative okSends switches the script
    // off.
    m_failAfter = okSends < 0 ? -1 : m_attempts + okSends;
    m_failErrNo = errNo;
}

void CKeskNetwork::TimeOutSendsAfter(int okSends) {
    I2::MutexLock lock(m_mutex);
    m_timeOutAfter = okSends < 0 ? -1 : m_attempts + okSends;
}

void CKeskNetwork::FailAbort(int errNo) {
    I2::MutexLock lock(m_mutex);
    m_abortErrNo = errNo;
}

void CKeskNetwork::SetPeerVQ(bool isPeerVQ) {
    I2::MutexLock lock(m_mutex);
    m_isPeerVQ = isPeerVQ;
}
