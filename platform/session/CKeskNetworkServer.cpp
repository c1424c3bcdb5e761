/*
 * Keeps a table of sessions by handle and lends out their connections to one holder at a time.
 * OpenSession must come first, since AcquireSession and ReleaseSession only find existing entries.
 * A successful acquire sets the busy flag and a successful release clears it, and each adds to its
 * own counter. One mutex guards the table and the flags, but not the use of a connection after it
 * has been handed out.
 */
#include "session/CKeskNetworkServer.h"
#include "base/Mutex.h"

#include <string>

KeskError CKeskNetworkServer::AcquireSession(int64_t handle, CKeskNetwork*& connection) {
    // Cleared before the checks, so a caller holds null after either error and not a pointer from
    // an earlier call.
    connection = nullptr;
    I2::MutexLock lock(m_mutex);
    auto it = m_sessions.find(handle);
    if (it == m_sessions.end()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No session for handle [%lld]", static_cast<long long>(handle));
    }
    if (it->second.acquired) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 16, "Session [%lld] is busy", static_cast<long long>(handle));
    }
    // Test and set happen under the same lock, so of two threads acquiring one handle, exactly one
    // gets it and the other gets error 16.
    it->second.acquired = true;
    ++it->second.acquires;
    connection = it->second.connection.get();
    return KeskError();
}

KeskError CKeskNetworkServer::ReleaseSession(int64_t handle) {
    I2::MutexLock lock(m_mutex);
    auto it = m_sessions.find(handle);
    if (it == m_sessions.end()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No session for handle [%lld]", static_cast<long long>(handle));
    }
    if (!it->second.acquired) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Session [%lld] is not acquired", static_cast<long long>(handle));
    }
    it->second.acquired = false;
    ++it->second.releases;
    return KeskError();
}

CKeskNetwork* CKeskNetworkServer::OpenSession(int64_t handle) {
    I2::MutexLock lock(m_mutex);
    // operator[] inserts an empty session for a new handle. For a known one the connection, busy
    // flag and counters stay as they are, so opening again does not free an acquired session.
    Session& session = m_sessions[handle];
    if (!session.connection) {
        session.connection = std::make_unique<CKeskNetwork>("session:" + std::to_string(handle));
    }
    return session.connection.get();
}

CKeskNetwork* CKeskNetworkServer::GetConnection(int64_t handle) {
    I2::MutexLock lock(m_mutex);
    auto it = m_sessions.find(handle);
    return it == m_sessions.end() ? nullptr : it->second.connection.get();
}

bool CKeskNetworkServer::IsSessionAcquired(int64_t handle) const {
    I2::MutexLock lock(m_mutex);
    auto it = m_sessions.find(handle);
    return it != m_sessions.end() && it->second.acquired;
}

int CKeskNetworkServer::GetAcquireCount(int64_t handle) const {
    I2::MutexLock lock(m_mutex);
    auto it = m_sessions.find(handle);
    return it == m_sessions.end() ? 0 : it->second.acquires;
}

int CKeskNetworkServer::GetReleaseCount(int64_t handle) const {
    I2::MutexLock lock(m_mutex);
    auto it = m_sessions.find(handle);
    return it == m_sessions.end() ? 0 : it->second.releases;
}
