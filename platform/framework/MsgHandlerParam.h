// MsgHandlerParam is what the host hands to a message handler: the request message, the
// requester's 64-bit session handle, the network server that holds the session, and the session's
// connection once the session is acquired (or given directly by the host).
//
// Ownership: the parameter owns its request message and its optional secured browse request and
// deletes them with itself; DetachRequest hands the request to a new owner. It borrows the server
// and the connection. Whoever holds the parameter last deletes it, once.
// Threads: used by one thread at a time.
#pragma once

#include "base/KeskError.h"

#include <cstdint>
#include <memory>
#include <string>

class KeskMessageBase;
class CKeskNetwork;
class CKeskNetworkServer;

namespace I2 {

class MsgHandlerParam {
public:
    // Takes ownership of request (may be null).
    MsgHandlerParam(KeskMessageBase* request, int64_t sessionHandle, CKeskNetworkServer* server,
                    CKeskNetwork* connection = nullptr);
    ~MsgHandlerParam();

    MsgHandlerParam(const MsgHandlerParam&) = delete;
    MsgHandlerParam& operator=(const MsgHandlerParam&) = delete;

    KeskMessageBase* GetRequest() const { return m_request.get(); }
    // Hands the request to the caller; the parameter holds none afterwards.
    KeskMessageBase* DetachRequest() { return m_request.release(); }

    int64_t GetSessionHandle() const { return m_sessionHandle; }
    CKeskNetworkServer* GetNetworkServer() const { return m_server; }
    CKeskNetwork* GetConnection() const { return m_connection; }

    // The secured form of a browse request, when the requester sent one; owned.
    KeskMessageBase* GetSecuredBrowseRequest() const { return m_securedRequest.get(); }
    void SetSecuredBrowseRequest(KeskMessageBase* secured);

    // Takes the requester's session on the server and keeps its connection. Without a server,
    // succeeds when the host gave a connection directly and fails with 22 otherwise.
    KeskError AcquireSession();
    // Gives the session back. Without a server or without an acquired session: success, nothing done.
    KeskError ReleaseSession();

    // Sends msg on the connection with the time-out; label names the reply in the failure text.
    // A failed or timed-out send is a failure. REQUIRES: a connection (else 22).
    KeskError ReplyRequest(const KeskMessageBase& msg, const std::string& label, int timeout);

    // Who sent the request. The stand-in names the connection as host, "loopback" as process.
    void GetCallingHostDetails(std::string& host, std::string& process, int& processId) const;

private:
    std::unique_ptr<KeskMessageBase> m_request;
    int64_t m_sessionHandle;
    CKeskNetworkServer* m_server;
    CKeskNetwork* m_connection;
    bool m_sessionAcquired = false;
    std::unique_ptr<KeskMessageBase> m_securedRequest;
};

}  // namespace I2
