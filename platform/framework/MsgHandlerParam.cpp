/*
 * Carries one request through its handling: take the session, reply on its connection, give the
 * session back. With a server, the connection comes from AcquireSession, which therefore has to
 * succeed before ReplyRequest unless the host supplied a connection at construction. An acquired
 * flag ties each release to an earlier successful acquire.
 */
#include "framework/MsgHandlerParam.h"

#include "messages/KeskMessageBase.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"

#include <unistd.h>

namespace I2 {

MsgHandlerParam::MsgHandlerParam(KeskMessageBase* request, int64_t sessionHandle, CKeskNetworkServer* server,
                                 CKeskNetwork* connection)
    : m_request(request), m_sessionHandle(sessionHandle), m_server(server), m_connection(connection) {}

MsgHandlerParam::~MsgHandlerParam() = default;

// Deletes the secured request held before, if there was one.
void MsgHandlerParam::SetSecuredBrowseRequest(KeskMessageBase* secured) { m_securedRequest.reset(secured); }

KeskError MsgHandlerParam::AcquireSession() {
    if (m_server == nullptr) {
        if (m_connection != nullptr) return KeskError();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No network server for session handle [%lld]",
                                       static_cast<long long>(m_sessionHandle));
    }
    CKeskNetwork* connection = nullptr;
    KeskError err = m_server->AcquireSession(m_sessionHandle, connection);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Stored only after success, so a failed acquire leaves the earlier connection and flag as
    // they were.
    m_connection = connection;
    m_sessionAcquired = true;
    return KeskError();
}

KeskError MsgHandlerParam::ReleaseSession() {
    if (m_server == nullptr || !m_sessionAcquired) return KeskError();
    // Cleared before the server is called, so a failed release is not tried again by a second
    // call.
    m_sessionAcquired = false;
    KeskError err = m_server->ReleaseSession(m_sessionHandle);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError MsgHandlerParam::ReplyRequest(const KeskMessageBase& msg, const std::string& label, int timeout) {
    if (m_connection == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No connection to reply to %s", label.c_str());
    }
    bool timedOut = false;
    KeskError err = m_connection->SendXMLMessage(msg, 0, timeout, timedOut);
    if (err.IsError()) {
        // Keeps the send's own error number, or uses 1001 when that number is 0, so the failure
        // carries a non-zero code.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, err.GetErrNo() != 0 ? err.GetErrNo() : 1001,
                                       "Failed to send reply for %s. Error:[%s] TimedOut:[%s]", label.c_str(),
                                       err.GetText().c_str(), timedOut ? "true" : "false");
    }
    return KeskError();
}

void MsgHandlerParam::GetCallingHostDetails(std::string& host, std::string& process, int& processId) const {
    // The host is empty without a connection; the process id is that of the process running this
    // code.
    host = m_connection != nullptr ? m_connection->GetConnectionStr() : std::string();
    process = "loopback";
    processId = static_cast<int>(getpid());
}

}  // namespace I2
