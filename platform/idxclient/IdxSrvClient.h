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
// FindInternal runs a browse request on the client's server and hands every response to a
// callback before it returns. This process serves the requests of every server it knows itself:
// the application installs its browse road (SetLocalBrowseRoad), which runs the request to its end
// on the calling thread, in the server's index home (IndexDirManager::ThreadIndexHome). The
// request is never queued behind a pool lane, so a request on a database whose lane the caller
// holds (a view link into its own index) completes. The database manager tells databases apart by
// their names alone, so the servers' homes must not hold databases of the same name.
//
// Ownership: the owner of a client (a session cache) deletes it. The registry is process-wide.
// Threads: a client is used by one thread at a time; the registry is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace databrowse {
class BrowseRequest;
}

namespace I2 {

class IdxBrowseResponseCallback;
class MsgHandlerParam;

// Runs the browse request of param (which it takes) through this process's browse handler and
// worker on the calling thread; the answers go to param's connection. Fails only when the request
// could not be run at all.
typedef KeskError (*LocalBrowseRoad)(MsgHandlerParam* param);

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

    // Runs request on the client's server: every response goes to callback.ProcessResponse in order,
    // the end included (progress responses only when callback.ShouldProcessProgressMsg()), and
    // CheckQuitFlag is asked before each. Returns the first failure of the callback (the request is
    // stopped there), 1003 when the callback asked to quit, the road's failure, or 1001 when no end
    // response came. 22 before Initialize.
    // REQUIRES: SetLocalBrowseRoad was called (else 1001).
    KeskError FindInternal(databrowse::BrowseRequest& request, IdxBrowseResponseCallback& callback);

    // The road FindInternal runs requests on; null removes it. Safe from any thread.
    static void SetLocalBrowseRoad(LocalBrowseRoad road);
    static LocalBrowseRoad GetLocalBrowseRoad();

    // Internal finds nest (a view link whose target holds view links): at most this many run
    // inside each other on one thread, so that links pointing at each other end with an error.
    static constexpr int kMaxNestedFinds = 8;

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
