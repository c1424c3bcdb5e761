// BrowseSession is a requester's session held on the network server while a browse worker answers
// on it: the connection, the server, the session handle and whether this object releases the
// session when destroyed. Only the object that acquired the session owns it: copies share the
// connection but never release, so a session is given back once however often it was copied.
//
// AcquireBrowseSession fills a session (failing while the requester's session is busy with an
// earlier request); ReleaseBrowseSession gives it back, harmless when repeated.
// Threads: one thread at a time per object.
#pragma once

#include "base/KeskError.h"

#include <cstdint>

class KeskMessageBase;
class CKeskNetwork;
class CKeskNetworkServer;

namespace I2 {

class BrowseSession {
public:
    BrowseSession() = default;
    // Owns the session of handle on server; no connection until acquired.
    BrowseSession(CKeskNetworkServer* server, int64_t sessionHandle);
    // Releases the session when this object owns it, holds a connection and the handle is not 0.
    ~BrowseSession();

    // Copies borrow: they never release.
    BrowseSession(const BrowseSession& other);
    BrowseSession& operator=(const BrowseSession& other);

    CKeskNetwork* GetConnection() const { return m_connection; }
    CKeskNetworkServer* GetNetworkServer() const { return m_server; }
    int64_t GetSessionHandle() const { return m_sessionHandle; }
    bool ReleasesOnDestruction() const { return m_releasesOnDestruction; }

private:
    friend KeskError AcquireBrowseSession(BrowseSession&, const KeskMessageBase*, int64_t, CKeskNetworkServer*);
    friend KeskError ReleaseBrowseSession(BrowseSession&, const KeskMessageBase*);
    void ReleaseHeld();

    CKeskNetwork* m_connection = nullptr;
    CKeskNetworkServer* m_server = nullptr;
    int64_t m_sessionHandle = 0;
    bool m_releasesOnDestruction = false;
};

// Acquires the session of handle on server for a browse request and fills session (which then
// owns it). Fails with 22 without a server, and with the server's error while the session is busy.
KeskError AcquireBrowseSession(BrowseSession& session, const KeskMessageBase* request, int64_t sessionHandle,
                               CKeskNetworkServer* server);

// Gives the session back; a session without a connection (never acquired, or released) is left as it is.
// A borrowing copy only lets go of its connection: the session stays held until its owner releases it.
KeskError ReleaseBrowseSession(BrowseSession& session, const KeskMessageBase* request);

}  // namespace I2
