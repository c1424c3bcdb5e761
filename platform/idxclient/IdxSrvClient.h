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
// ProcessBrowseReq, static, routes a browse request (plain or secured) to the server of the
// database it names (the index-server name of its index database; this process for an empty name
// or its own) over the same road, and hands the answers to a callback as FindInternal does. It
// differs where a fan-out over several servers needs it to: a response the callback refuses does
// not end the call (the server's end must still reach it), and when the callback asks to quit the
// client also sends the server a stop for the request's session, so that the server's own workers
// end. A server may be scripted (RegisterServer with a road of its own); every routed request,
// and every stop the client sent, is recorded in the order the calls began (RoutedRequests).
//
// Ownership: the owner of a client (a session cache) deletes it. The registry is process-wide.
// Threads: a client is used by one thread at a time; the registry and the record of routed
// requests are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

class IdxBrowseResponseCallback;
class MsgHandlerParam;

// Runs the browse request of param (which it takes) through this process's browse handler and
// worker on the calling thread; the answers go to param's connection. Fails only when the request
// could not be run at all.
typedef KeskError (*LocalBrowseRoad)(MsgHandlerParam* param);
// The road of one registered server in place of the browse road (a scripted server), with the
// same contract.
typedef std::function<KeskError(MsgHandlerParam* param)> ServerRoad;

// One request the client routed to a server, or one stop it sent.
struct RoutedRequest {
    std::string server;                           // as the request named it
    databrowse::BrowseRequest request;            // as run: a secured one's conversion
    bool secured = false;
    databrowse::SecuredBrowseRequest securedRequest;  // as routed, when secured
    bool stop = false;                            // a stop the client sent for request's session
    // The places of the call's start and end among all starts and ends: a request that began
    // after another ended has a begin above that one's end. 0 while it runs.
    uint64_t begin = 0;
    uint64_t end = 0;
};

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

    // A client made for the engine "REMOTELIVEBROWSE" runs the server's snapshot engine instead
    // (SnapshotEngine), in the server's home, with the same contract.
    // Runs request on the client's server: every response goes to callback.ProcessResponse in order,
    // the end included (progress responses only when callback.ShouldProcessProgressMsg()), and
    // CheckQuitFlag is asked before each. Returns the first failure of the callback (the request is
    // stopped there), 1003 when the callback asked to quit, the road's failure, or 1001 when no end
    // response came. 22 before Initialize.
    // REQUIRES: SetLocalBrowseRoad was called (else 1001).
    KeskError FindInternal(databrowse::BrowseRequest& request, IdxBrowseResponseCallback& callback);

    // Runs request on the server of the database it names: every response goes to
    // callback.ProcessResponse in order (progress only when callback.ShouldProcessProgressMsg()),
    // the end included, and CheckQuitFlag is asked before each. Success once the end was passed
    // on, whatever the callback answered to it. Fails with 1001 for an unknown server or when no
    // end came, with the road's failure when it refused the request, and with 1003 when the
    // callback asked to quit (the server is then sent a stop for the request's session).
    static KeskError ProcessBrowseReq(databrowse::BrowseRequest& request, IdxBrowseResponseCallback& callback);
    // The same for a secured request: the regular request it carries, with its header applied
    // (SecuredMessageHandler), runs with the secured form handed along. 22 when it carries none.
    static KeskError ProcessBrowseReq(databrowse::SecuredBrowseRequest& request, IdxBrowseResponseCallback& callback);

    // What ProcessBrowseReq routed since the last clear, in the order the calls began.
    static std::vector<RoutedRequest> RoutedRequests();
    static void ClearRoutedRequests();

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
    // A server whose requests run on road (in indexHome) instead of the browse road.
    static void RegisterServer(const std::string& name, const std::string& indexHome, ServerRoad road);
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
