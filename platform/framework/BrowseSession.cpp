#include "framework/BrowseSession.h"

#include "session/CKeskNetworkServer.h"

namespace I2 {

BrowseSession::BrowseSession(CKeskNetworkServer* server, int64_t sessionHandle)
    : m_server(server), m_sessionHandle(sessionHandle), m_releasesOnDestruction(true) {}

BrowseSession::~BrowseSession() {
    // Nothing can be done about a failed release at the end of a session's life.
    if (m_releasesOnDestruction) (void)ReleaseIfHeld();
}

BrowseSession::BrowseSession(const BrowseSession& other)
    : m_connection(other.m_connection),
      m_server(other.m_server),
      m_sessionHandle(other.m_sessionHandle),
      m_hold(other.m_hold) {}

BrowseSession& BrowseSession::operator=(const BrowseSession& other) {
    if (this == &other) return *this;
    if (m_releasesOnDestruction) (void)ReleaseIfHeld();
    m_connection = other.m_connection;
    m_server = other.m_server;
    m_sessionHandle = other.m_sessionHandle;
    m_releasesOnDestruction = false;
    m_hold = other.m_hold;
    return *this;
}

bool BrowseSession::ReleasesOnDestruction() const {
    if (!m_releasesOnDestruction) return false;
    if (!m_hold) return true;
    MutexLock lock(m_hold->mutex);
    return m_hold->holder == this;
}

KeskError BrowseSession::ReleaseIfHeld() {
    CKeskNetwork* connection = m_connection;
    m_connection = nullptr;
    if (!m_hold || connection == nullptr || m_server == nullptr || m_sessionHandle == 0) return KeskError();
    MutexLock lock(m_hold->mutex);
    // A copy that did not take the hold over, or a holder that handed it on, leaves the session to
    // its holder: releasing here too could end the hold of a later request that acquired the same
    // session meanwhile.
    if (m_hold->holder != this) return KeskError();
    m_hold->holder = nullptr;
    KeskError err = m_server->ReleaseSession(m_sessionHandle);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError AcquireBrowseSession(BrowseSession& session, const KeskMessageBase* /*request*/, int64_t sessionHandle,
                               CKeskNetworkServer* server) {
    if (server == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    CKeskNetwork* connection = nullptr;
    KeskError err = server->AcquireSession(sessionHandle, connection);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (session.m_releasesOnDestruction) (void)session.ReleaseIfHeld();
    session.m_connection = connection;
    session.m_server = server;
    session.m_sessionHandle = sessionHandle;
    session.m_releasesOnDestruction = true;
    // A new hold: copies of the session as it was before name the earlier one, and no release of
    // theirs reaches this acquisition.
    auto hold = std::make_shared<BrowseSession::Hold>();
    {
        MutexLock lock(hold->mutex);
        hold->holder = &session;
    }
    session.m_hold = std::move(hold);
    return KeskError();
}

KeskError ReleaseBrowseSession(BrowseSession& session, const KeskMessageBase* /*request*/) {
    return session.ReleaseIfHeld();
}

bool TakeOverBrowseSession(BrowseSession& session) {
    if (!session.m_hold) return false;
    MutexLock lock(session.m_hold->mutex);
    if (session.m_hold->holder == nullptr) return false;
    session.m_hold->holder = &session;
    session.m_releasesOnDestruction = true;
    return true;
}

}  // namespace I2
