// IdxSrvClient is a client of an index server: the session caches keep one to reach the server
// behind a snapshot ("REMOTELIVEBROWSE") and one to resolve browse-view links into the index
// they point to. A client is made empty and initialised once on a server name; the name must be
// one this process knows:
//   - this process's own index server, under the database manager's client name and also under
//     the empty name, served from the current index home;
//   - the servers registered with RegisterServer (tests, and the host for its peers), each with
//     an index home of its own.
// An unknown name fails with 1001 and leaves the client uninitialised.
//
// Ownership: the owner of a client (a session cache) deletes it. The registry is process-wide.
// Threads: a client is used by one thread at a time; the registry is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class IdxSrvClient {
public:
    IdxSrvClient() = default;
    IdxSrvClient(const IdxSrvClient&) = delete;
    IdxSrvClient& operator=(const IdxSrvClient&) = delete;

    // Initialises the client on the server named host for the engine named engineName
    // ("REMOTELIVEBROWSE" for browse inside snapshots). out receives the server's index home.
    KeskError Initialize(const std::string& host, const std::string& engineName, std::string& out);
    // Initialises the client on the server named serverName for the index database joinedName
    // ("<backup set>:<database>") of engine engineType (1: this index's own engine).
    KeskError Initialize(const std::string& serverName, const std::string& joinedName, int engineType);

    bool IsInitialized() const { return m_initialized; }
    // What the client was initialised with; empty or 0 before.
    const std::string& GetServerName() const { return m_serverName; }
    const std::string& GetIndexHome() const { return m_indexHome; }
    const std::string& GetEngineName() const { return m_engineName; }
    const std::string& GetDbJoinedName() const { return m_joinedName; }
    int GetEngineType() const { return m_engineType; }

    // --- Registry of index servers. The own server cannot be replaced or removed.
    static void RegisterServer(const std::string& name, const std::string& indexHome);
    static void UnregisterServer(const std::string& name);
    // The index home of a server name, or false for an unknown name.
    static bool FindServer(const std::string& name, std::string& indexHome);

private:
    KeskError Attach(const std::string& serverName);

    bool m_initialized = false;
    std::string m_serverName;
    std::string m_indexHome;
    std::string m_engineName;
    std::string m_joinedName;
    int m_engineType = 0;
};

}  // namespace I2
