#include "idxclient/IdxSrvClient.h"
#include "idxclient/SnapshotEngine.h"
#include "base/Mutex.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/EvDebug.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/SecuredMessageHandler.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

struct ServerEntry {
    std::string home;
    ServerRoad road;  // empty: the browse road
};

struct ServerRegistry {
    Mutex mutex;
    std::map<std::string, ServerEntry> servers GUARDED_BY(mutex);  // by server name
    std::vector<RoutedRequest> routed GUARDED_BY(mutex);
    uint64_t places GUARDED_BY(mutex) = 0;  // starts and ends so far
};

ServerRegistry& Registry() {
    static ServerRegistry* registry = new ServerRegistry();
    return *registry;
}

bool IsOwnServer(const std::string& name) {
    return name.empty() || name == IdxCTreeDbManager::Instance()->GetClientName();
}

std::atomic<LocalBrowseRoad> g_localBrowseRoad{nullptr};

// Requests run by this client inside each other on this thread.
thread_local int t_nestedFinds = 0;

// The handle of the one session of a run's own network server.
constexpr int64_t kLoopbackSession = 1;

// What one run of a request has seen of its answers.
struct FindProgress {
    Mutex mutex;      // answers of workers a request fans out to may come from their threads
    bool stopped = false;  // the callback failed or asked to quit: later answers are refused
    bool quit = false;
    bool ended = false;
    KeskError failure;     // the callback's first failure, when it ends the run
    // A routed request goes on past a response the callback refuses: the end must reach it.
    bool goOnWhenRefused = false;
    std::function<void()> onQuit;  // run once, when the callback first asks to quit
};

KeskError Deliver(const KeskMessageBase& message, IdxBrowseResponseCallback& callback, FindProgress& progress) {
    if (progress.stopped) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The internal find was stopped");
    if (progress.ended && progress.goOnWhenRefused) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "A response after the end of the request");
    }
    if (callback.CheckQuitFlag()) {
        progress.stopped = true;
        progress.quit = true;
        if (progress.onQuit) progress.onQuit();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The internal find was stopped");
    }
    KeskError err;
    if (message.getTagID() != databrowse::BrowseResponse::kClassHash) {
        KeskMessageBase copy(message);
        err = callback.ProcessGenericResponse(copy);
    } else {
        databrowse::BrowseResponse response(message);
        const int64_t type = response.get(databrowse::BrowseResponse::kResponseType);
        if (type == databrowse::BROWSE_RESPONSE_PROGRESS && !callback.ShouldProcessProgressMsg()) return KeskError();
        err = callback.ProcessResponse(response);
        if (type == databrowse::BROWSE_RESPONSE_END && (err.IsSuccess() || progress.goOnWhenRefused)) {
            progress.ended = true;
        }
    }
    if (err.IsError()) {
        // The server is not told: it would stop answering, and its end would never come.
        if (progress.goOnWhenRefused) return KeskError();
        progress.stopped = true;
        progress.failure = err;
    }
    return err;
}

// Runs request on road in home under a network server of its own, whose connection hands the
// answers to callback through progress as the road sends them; returns the road's result once the
// road and every worker of the request let go of the session. secured (taken) goes with the
// request. REQUIRES: progress.mutex is not held.
KeskError RunOnRoad(const std::string& home, const ServerRoad& road, const BrowseRequest& request,
                    KeskMessageBase* secured, IdxBrowseResponseCallback& callback, FindProgress& progress) {
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(kLoopbackSession);
    connection->SetReceiver([&callback, &progress](const KeskMessageBase& message) {
        MutexLock lock(progress.mutex);
        return Deliver(message, callback, progress);
    });
    auto* param = new MsgHandlerParam(new BrowseRequest(request), kLoopbackSession, &server);
    if (secured != nullptr) param->SetSecuredBrowseRequest(secured);
    ++t_nestedFinds;
    KeskError err;
    {
        IndexDirManager::ThreadIndexHome inHome(home);
        err = road(param);
    }
    --t_nestedFinds;
    // A request answered by workers of its own holds the session until they are done: the
    // callback and the server must outlive every answer.
    while (server.IsSessionAcquired(kLoopbackSession)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    connection->SetReceiver(nullptr);
    return err;
}

ServerRoad InstalledRoad() {
    LocalBrowseRoad road = g_localBrowseRoad.load();
    if (road == nullptr) return ServerRoad();
    return ServerRoad(road);
}

// Records the start of a routed call; the place of its record.
size_t RecordStart(RoutedRequest routed) {
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    routed.begin = ++registry.places;
    registry.routed.push_back(std::move(routed));
    return registry.routed.size() - 1;
}

void RecordEnd(size_t place) {
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    // A clear in between took the record with it.
    if (place < registry.routed.size()) registry.routed[place].end = ++registry.places;
}

// Tells the server that runs request to stop it: a stop of the request's session, which sets the
// quit flag of its browse job there. The stop answers nothing.
void SendStop(const std::string& serverName, const std::string& home, const ServerRoad& road,
              const BrowseRequest& request) {
    BrowseRequest stop(request);
    stop.set(BrowseRequest::kOpType, databrowse::BROWSE_OPCODE_STOP);
    stop.clear(BrowseRequest::kPaths);
    stop.clear(BrowseRequest::kQueries);
    RoutedRequest routed;
    routed.server = serverName;
    routed.request = stop;
    routed.stop = true;
    const size_t place = RecordStart(std::move(routed));
    CKeskNetworkServer server;
    (void)server.OpenSession(kLoopbackSession);
    KeskError err;
    {
        IndexDirManager::ThreadIndexHome inHome(home);
        err = road(new MsgHandlerParam(new BrowseRequest(stop), kLoopbackSession, &server));
    }
    while (server.IsSessionAcquired(kLoopbackSession)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RecordEnd(place);
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Failed to stop the browse request on server [%s], err [%s]",
                     serverName.c_str(), err.GetText().c_str());
    }
}

// The routed call of both forms: request as run, secured (taken, may be null) as routed.
KeskError Route(const BrowseRequest& request, std::unique_ptr<databrowse::SecuredBrowseRequest> secured,
                IdxBrowseResponseCallback& callback) {
    const std::string serverName = request.get(BrowseRequest::kTarget)
                                       .get(databrowse::IndexTargetInfo::kIndexTarget)
                                       .get(databrowse::IndexTarget::kIndexDbInfo)
                                       .get(databrowse::IndexDBInfo::kIndexServer);
    std::string home;
    ServerRoad road;
    if (IsOwnServer(serverName)) {
        home = IndexDirManager::Instance()->GetIndexHome();
    } else {
        ServerRegistry& registry = Registry();
        MutexLock lock(registry.mutex);
        auto found = registry.servers.find(serverName);
        if (found == registry.servers.end()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Index server [%s] is not known", serverName.c_str());
        }
        home = found->second.home;
        road = found->second.road;
    }
    if (!road) road = InstalledRoad();
    if (!road) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No browse road to run the browse request on");
    if (t_nestedFinds >= IdxSrvClient::kMaxNestedFinds) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Too many internal finds inside each other [%d]", t_nestedFinds);
    }

    RoutedRequest routed;
    routed.server = serverName;
    routed.request = request;
    routed.secured = secured != nullptr;
    if (secured) routed.securedRequest = *secured;
    const size_t place = RecordStart(std::move(routed));
    FindProgress progress;
    progress.goOnWhenRefused = true;
    progress.onQuit = [&]() { SendStop(serverName, home, road, request); };
    KeskError err = RunOnRoad(home, road, request, secured.release(), callback, progress);
    RecordEnd(place);

    MutexLock lock(progress.mutex);
    if (progress.quit) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The browse request was stopped by its caller");
    if (progress.ended) return KeskError();
    if (err.IsError()) return err.Push(IDX_HERE);
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The browse request ended without its end response");
}

}  // namespace

void IdxSrvClient::SetLocalBrowseRoad(LocalBrowseRoad road) { g_localBrowseRoad.store(road); }
LocalBrowseRoad IdxSrvClient::GetLocalBrowseRoad() { return g_localBrowseRoad.load(); }

KeskError IdxSrvClient::FindInternal(databrowse::BrowseRequest& request, IdxBrowseResponseCallback& callback) {
    if (!m_initialized) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The index server client is not initialised");
    if (m_engineName == SnapshotEngine::kEngineName) {
        KeskError answered = SnapshotEngine::Answer(m_serverName, m_indexHome, request, callback);
        if (answered.IsError()) return answered.Push(IDX_HERE);
        return KeskError();
    }
    ServerRoad road = InstalledRoad();
    if (!road) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No browse road to run an internal find on");
    if (t_nestedFinds >= kMaxNestedFinds) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Too many internal finds inside each other [%d]", t_nestedFinds);
    }

    FindProgress progress;
    KeskError err = RunOnRoad(m_indexHome, road, request, nullptr, callback, progress);
    MutexLock lock(progress.mutex);
    if (progress.failure.IsError()) return progress.failure.Push(IDX_HERE);
    if (progress.quit) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The internal find was stopped by its caller");
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!progress.ended) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The internal find ended without its end response");
    }
    return KeskError();
}

KeskError IdxSrvClient::ProcessBrowseReq(databrowse::BrowseRequest& request, IdxBrowseResponseCallback& callback) {
    KeskError err = Route(request, nullptr, callback);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxSrvClient::ProcessBrowseReq(databrowse::SecuredBrowseRequest& request, IdxBrowseResponseCallback& callback) {
    std::unique_ptr<KeskMessageBase> converted(SecuredMessageHandler::convertSecuredToRegularBrowse(request));
    if (!converted) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The secured browse request carries no browse request");
    }
    KeskError err = Route(BrowseRequest(*converted), std::make_unique<databrowse::SecuredBrowseRequest>(request), callback);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

std::vector<RoutedRequest> IdxSrvClient::RoutedRequests() {
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    return registry.routed;
}

void IdxSrvClient::ClearRoutedRequests() {
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.routed.clear();
}

void IdxSrvClient::RegisterServer(const std::string& name, const std::string& indexHome) {
    RegisterServer(name, indexHome, ServerRoad());
}

void IdxSrvClient::RegisterServer(const std::string& name, const std::string& indexHome, ServerRoad road) {
    if (IsOwnServer(name)) return;
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.servers[name] = ServerEntry{indexHome, std::move(road)};
}

void IdxSrvClient::UnregisterServer(const std::string& name) {
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.servers.erase(name);
}

bool IdxSrvClient::FindServer(const std::string& name, std::string& indexHome) {
    if (IsOwnServer(name)) {
        indexHome = IndexDirManager::Instance()->GetIndexHome();
        return true;
    }
    ServerRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    auto found = registry.servers.find(name);
    if (found == registry.servers.end()) return false;
    indexHome = found->second.home;
    return true;
}

KeskError IdxSrvClient::Attach(const std::string& serverName) {
    std::string home;
    if (!FindServer(serverName, home)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Index server [%s] is not known", serverName.c_str());
    }
    m_serverName = serverName.empty() ? IdxCTreeDbManager::Instance()->GetClientName() : serverName;
    m_indexHome = home;
    m_initialized = true;
    return KeskError();
}

KeskError IdxSrvClient::Initialize(const std::string& host, const std::string& engineName, std::string& out) {
    KeskError err = Attach(host);
    if (err.IsError()) return err;
    m_engineName = engineName;
    out = m_indexHome;
    return KeskError();
}

KeskError IdxSrvClient::Initialize(const std::string& serverName, const std::string& joinedName, int engineType) {
    KeskError err = Attach(serverName);
    if (err.IsError()) return err;
    m_joinedName = joinedName;
    m_engineType = engineType;
    return KeskError();
}

}  // namespace I2
