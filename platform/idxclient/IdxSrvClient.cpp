#include "idxclient/IdxSrvClient.h"

#include <map>
#include <mutex>

#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"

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

}  // namespace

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
