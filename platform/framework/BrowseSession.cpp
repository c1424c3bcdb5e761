#include "framework/BrowseSession.h"

#include "session/CKeskNetworkServer.h"

namespace I2 {

BrowseSession::BrowseSession(CKeskNetworkServer* server, int64_t sessionHandle)
    : m_server(server), m_sessionHandle(sessionHandle), m_releasesOnDestruction(true) {}

BrowseSession::~BrowseSession() {
    if (m_releasesOnDestruction) ReleaseHeld();
}

BrowseSession::BrowseSession(const BrowseSession& other)
    : m_connection(other.m_connection), m_server(other.m_server), m_sessionHandle(other.m_sessionHandle) {}

BrowseSession& BrowseSession::operator=(const BrowseSession& other) {
    if (this == &other) return *this;
    if (m_releasesOnDestruction) ReleaseHeld();
    m_connection = other.m_connection;
    m_server = other.m_server;
    m_sessionHandle = other.m_sessionHandle;
    m_releasesOnDestruction = false;
    return *this;
}

void BrowseSession::ReleaseHeld() {
    if (m_connection != nullptr && m_server != nullptr && m_sessionHandle != 0) {
        // Nothing can be done about a failed release at the end of a session's life.
        (void)m_server->ReleaseSession(m_sessionHandle);
    }
    m_connection = nullptr;
}

KeskError AcquireBrowseSession(BrowseSession& session, const KeskMessageBase* /*request*/, int64_t sessionHandle,
                               CKeskNetworkServer* server) {
    if (server == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    CKeskNetwork* connection = nullptr;
    KeskError err = server->AcquireSession(sessionHandle, connection);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (session.m_releasesOnDestruction) session.ReleaseHeld();
    session.m_connection = connection;
    session.m_server = server;
    session.m_sessionHandle = sessionHandle;
    session.m_releasesOnDestruction = true;
    return KeskError();
}

KeskError ReleaseBrowseSession(BrowseSession& session, const KeskMessageBase* /*request*/) {
    if (!session.m_releasesOnDestruction) {
        // A borrowing copy stops using the session; its owner gives it back, once. Releasing here
        // as well could end the hold of a later request that acquired the same session meanwhile.
        session.m_connection = nullptr;
        return KeskError();
    }
    if (session.m_connection == nullptr || session.m_server == nullptr) return KeskError();
    KeskError err = session.m_server->ReleaseSession(session.m_sessionHandle);
    session.m_connection = nullptr;
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
