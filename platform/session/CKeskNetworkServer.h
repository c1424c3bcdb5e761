// CKeskNetworkServer holds the requesters' sessions, each found by its 64-bit session handle and
// carrying one connection. A session is acquired by the worker that answers on it and released
// when that worker is done; while acquired it is busy and a second acquire fails.
//
// This stand-in's sessions are opened by tests and the host (OpenSession); their connections
// record what is sent (CKeskNetwork). Ownership: the server owns its connections; they live
// until the server is destroyed, so a borrowed pointer never dangles while the server lives.
// Threads: every operation is safe from any thread.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "session/CKeskNetwork.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class CKeskNetworkServer {
public:
    CKeskNetworkServer() = default;
    CKeskNetworkServer(const CKeskNetworkServer&) = delete;
    CKeskNetworkServer& operator=(const CKeskNetworkServer&) = delete;

    // Gives the connection of the session and marks the session busy. Fails with 2 for an unknown
    // handle and 16 (busy) while it is acquired.
    KeskError AcquireSession(int64_t handle, CKeskNetwork*& connection);
    // Marks the session free. Fails with 2 for an unknown handle and 22 when it was not acquired.
    KeskError ReleaseSession(int64_t handle);

    // --- What tests and the host use.
    // Opens a session (or returns the one already open under handle) and gives its connection.
    CKeskNetwork* OpenSession(int64_t handle);
    CKeskNetwork* GetConnection(int64_t handle);  // null when unknown
    bool IsSessionAcquired(int64_t handle) const;
    int GetAcquireCount(int64_t handle) const;    // acquires that succeeded
    int GetReleaseCount(int64_t handle) const;    // releases that succeeded

private:
    struct Session {
        std::unique_ptr<CKeskNetwork> connection;
        bool acquired = false;
        int acquires = 0;
        int releases = 0;
    };
    mutable I2::Mutex m_mutex;
    std::map<int64_t, Session> m_sessions GUARDED_BY(m_mutex);
};
