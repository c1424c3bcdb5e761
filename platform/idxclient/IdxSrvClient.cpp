#include "idxclient/IdxSrvClient.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "framework/MsgHandlerParam.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

namespace {

struct ServerRegistry {
    std::mutex mutex;
    std::map<std::string, std::string> homes;  // guarded by mutex; server name to index home
};

ServerRegistry& Registry() {
    static ServerRegistry* registry = new ServerRegistry();
    return *registry;
}

bool IsOwnServer(const std::string& name) {
    return name.empty() || name == IdxCTreeDbManager::Instance()->GetClientName();
}

std::atomic<LocalBrowseRoad> g_localBrowseRoad{nullptr};

// Internal finds running inside each other on this thread.
thread_local int t_nestedFinds = 0;

// The handle of the one session of a find's own network server.
constexpr int64_t kLoopbackSession = 1;

// What one internal find has seen of its answers.
struct FindProgress {
    std::mutex mutex;      // answers of workers a request fans out to may come from their threads
    bool stopped = false;  // the callback failed or asked to quit: later answers are refused
    bool quit = false;
    bool ended = false;
    KeskError failure;     // the callback's first failure
};

KeskError Deliver(const KeskMessageBase& message, IdxBrowseResponseCallback& callback, FindProgress& progress) {
    if (progress.stopped) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The internal find was stopped");
    if (callback.CheckQuitFlag()) {
        progress.stopped = true;
        progress.quit = true;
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
        if (type == databrowse::BROWSE_RESPONSE_END && err.IsSuccess()) progress.ended = true;
    }
    if (err.IsError()) {
        progress.stopped = true;
        progress.failure = err;
    }
    return err;
}

}  // namespace

void IdxSrvClient::SetLocalBrowseRoad(LocalBrowseRoad road) { g_localBrowseRoad.store(road); }
LocalBrowseRoad IdxSrvClient::GetLocalBrowseRoad() { return g_localBrowseRoad.load(); }

KeskError IdxSrvClient::FindInternal(databrowse::BrowseRequest& request, IdxBrowseResponseCallback& callback) {
    if (!m_initialized) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The index server client is not initialised");
    LocalBrowseRoad road = g_localBrowseRoad.load();
    if (road == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No browse road to run an internal find on");
    if (t_nestedFinds >= kMaxNestedFinds) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Too many internal finds inside each other [%d]", t_nestedFinds);
    }

    // The request runs under a session of a network server of its own, whose connection hands the
    // answers to the callback as the worker sends them.
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(kLoopbackSession);
    FindProgress progress;
    connection->SetReceiver([&callback, &progress](const KeskMessageBase& message) {
        std::lock_guard<std::mutex> lock(progress.mutex);
        return Deliver(message, callback, progress);
    });
    ++t_nestedFinds;
    IndexDirManager::ThreadIndexHome home(m_indexHome);
    KeskError err = road(new MsgHandlerParam(new databrowse::BrowseRequest(request), kLoopbackSession, &server));
    --t_nestedFinds;
    // A request answered by workers of its own holds the session until they are done: the
    // callback and the server must outlive every answer.
    while (server.IsSessionAcquired(kLoopbackSession)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    connection->SetReceiver(nullptr);
    std::lock_guard<std::mutex> lock(progress.mutex);

    if (progress.failure.IsError()) return progress.failure.Push(IDX_HERE);
    if (progress.quit) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "The internal find was stopped by its caller");
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!progress.ended) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The internal find ended without its end response");
    }
    return KeskError();
}

void IdxSrvClient::RegisterServer(const std::string& name, const std::string& indexHome) {
    if (IsOwnServer(name)) return;
    ServerRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.homes[name] = indexHome;
}

void IdxSrvClient::UnregisterServer(const std::string& name) {
    ServerRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.homes.erase(name);
}

bool IdxSrvClient::FindServer(const std::string& name, std::string& indexHome) {
    if (IsOwnServer(name)) {
        indexHome = IndexDirManager::Instance()->GetIndexHome();
        return true;
    }
    ServerRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.homes.find(name);
    if (found == registry.homes.end()) return false;
    indexHome = found->second;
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
