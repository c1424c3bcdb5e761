/*
 * Stores one XML text per subclient in a static map and copies it out on request, with the map's
 * mutex held by each method from look-up to copy.
 */
#include "appmanager/ClientApplicationList.h"

#include <map>
#include <utility>

#include "base/Mutex.h"

using I2::Mutex;
using I2::MutexLock;

namespace {

struct BackupConfigurations {
    Mutex mutex;
    // Keyed by Orbin id first, then application id, so equal application ids of different
    // installations stay apart.
    std::map<std::pair<int64_t, int64_t>, std::string> byApplication GUARDED_BY(mutex);
};

BackupConfigurations& Registry() {
    static BackupConfigurations configurations;
    return configurations;
}

}  // namespace

int ClientApplicationList::getBackupConfigNodesXML(const ApplicationId& id, std::string& xml, int, int, int, int) {
    BackupConfigurations& registry = Registry();
    MutexLock lock(registry.mutex);
    auto found = registry.byApplication.find({id.orbinId, id.appId});
    // xml is overwritten even on a miss, so no text from an earlier call survives. A text
    // registered as empty looks the same here; only the result, 0 against 2, tells the two apart.
    xml = found == registry.byApplication.end() ? std::string() : found->second;
    return found == registry.byApplication.end() ? 2 : 0;
}

void ClientApplicationList::SetBackupConfigNodesXML(const ApplicationId& id, const std::string& xml) {
    BackupConfigurations& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.byApplication[{id.orbinId, id.appId}] = xml;
}

void ClientApplicationList::ClearBackupConfigNodes() {
    BackupConfigurations& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.byApplication.clear();
}
