// BrowseSession is a requester's session held on the network server while a browse worker answers
// on it: the connection, the server, the session handle and whether this object releases the
// session when destroyed. Only the object that holds the session gives it back: copies share the
// connection but never release, so a session is given back once however often it was copied.
// The hold can be handed over to a copy (TakeOverBrowseSession): a browse whose answer outlives
// its worker (a fan-out over components) keeps the session held until its own end, and the object
// that acquired it then releases nothing.
//
// AcquireBrowseSession fills a session (failing while the requester's session is busy with an
// earlier request); ReleaseBrowseSession gives it back, harmless when repeated.
// Threads: one thread at a time per object; the hold shared by an object and its copies is
// GUARDED_BY a mutex of its own, so a holder and the object it took the hold from may be used and
// destroyed on different threads.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"

#include <cstdint>
#include <memory>

class KeskMessageBase;
class CKeskNetwork;
class CKeskNetworkServer;

namespace I2 {

class BrowseSession {
public:
    BrowseSession() = default;
    // Owns the session of handle on server; no connection until acquired.
    BrowseSession(CKeskNetworkServer* server, int64_t sessionHandle);
    // Releases the session when this object holds it, holds a connection and the handle is not 0.
    ~BrowseSession();

    // Copies borrow: they never release, unless they take the hold over.
    BrowseSession(const BrowseSession& other);
    BrowseSession& operator=(const BrowseSession& other);

    CKeskNetwork* GetConnection() const { return m_connection; }
    CKeskNetworkServer* GetNetworkServer() const { return m_server; }
    int64_t GetSessionHandle() const { return m_sessionHandle; }
    // Whether this object gives the session back when destroyed: it owns it and still holds it.
    bool ReleasesOnDestruction() const;

private:
    // Who of an acquired session's object and its copies gives it back; null once given back.
    struct Hold {
        Mutex mutex;
        const BrowseSession* holder GUARDED_BY(mutex) = nullptr;
    };

    friend KeskError AcquireBrowseSession(BrowseSession&, const KeskMessageBase*, int64_t, CKeskNetworkServer*);
    friend KeskError ReleaseBrowseSession(BrowseSession&, const KeskMessageBase*);
    friend bool TakeOverBrowseSession(BrowseSession&);
    // Gives the session back when this object holds it; lets go of the connection either way.
    KeskError ReleaseIfHeld();

    CKeskNetwork* m_connection = nullptr;
    CKeskNetworkServer* m_server = nullptr;
    int64_t m_sessionHandle = 0;
    bool m_releasesOnDestruction = false;
    std::shared_ptr<Hold> m_hold;  // shared with the copies of an acquired session
};

// Acquires the session of handle on server for a browse request and fills session (which then
// owns it). Fails with 22 without a server, and with the server's error while the session is busy.
KeskError AcquireBrowseSession(BrowseSession& session, const KeskMessageBase* request, int64_t sessionHandle,
                               CKeskNetworkServer* server);

// Gives the session back when this object holds it; a session without a connection (never
// acquired, or released) is left as it is. A borrowing copy only lets go of its connection: the
// session stays held until its holder releases it.
KeskError ReleaseBrowseSession(BrowseSession& session, const KeskMessageBase* request);

// Makes session, a copy of an acquired session, its holder: from now on it gives the session back
// (ReleaseBrowseSession or its destruction) and the object it was copied from does not. False, and
// nothing changed, when the session is no longer held (given back, or never acquired).
bool TakeOverBrowseSession(BrowseSession& session);

}  // namespace I2
