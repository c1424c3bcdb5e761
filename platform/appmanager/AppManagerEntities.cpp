/*
 * Answers id and name look-ups from two maps in one static registry, guarded by one mutex. A GUID
 * leads to an id through idByGuid, and the id leads to the three names through namesById.
 * SetSubclient writes both maps under one lock, so a reader never sees only half of a
 * registration.
 */
#include "appmanager/AppManagerEntities.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>

using I2::Mutex;
using I2::MutexLock;

namespace {

struct Names {
    std::string client;
    std::string backupSet;
    std::string subclient;
};

struct Registry {
    Mutex mutex;
    std::map<std::string, uint64_t> idByGuid GUARDED_BY(mutex);
    std::map<uint64_t, Names> namesById GUARDED_BY(mutex);
    uint64_t lookups GUARDED_BY(mutex) = 0;
};

// Built on first use: C++ initialises a function-local static once even when several threads
// arrive together.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// The name the picked member gives of a known subclient application; null when unknown or empty.
std::unique_ptr<AppManagerEntity> EntityOf(int type, uint64_t id, std::string Names::*member) {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    // Counted before the type check, so look-ups that end in null show in LookupCount too.
    ++registry.lookups;
    if (type != ApplicationId::kSubclientType) return nullptr;
    auto found = registry.namesById.find(id);
    if (found == registry.namesById.end() || (found->second.*member).empty()) return nullptr;
    // The name is copied while the lock is held, so a later SetSubclient or Clear does not change
    // an entity already handed out.
    return std::make_unique<AppManagerEntity>(found->second.*member);
}

}  // namespace

int AppManagerEntity::getName(std::string& name, void*) const {
    name = m_name;
    return 0;
}

int Subclient::getSubclientId(uint64_t& id, void*) const {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    ++registry.lookups;
    auto found = registry.idByGuid.find(m_guid);
    id = found == registry.idByGuid.end() ? 0 : found->second;
    return 0;
}

int ApplicationId::getAppId(uint64_t& id, void*) const {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    ++registry.lookups;
    // On 2 the caller's id keeps its old value, unlike getSubclientId, which writes 0 for an
    // unknown GUID.
    if (m_type != kSubclientType || registry.namesById.count(m_id) == 0) return 2;
    id = m_id;
    return 0;
}

std::unique_ptr<AppManagerEntity> ApplicationId::getSubclient(void*) const {
    // The member pointer picks the name: if id 7 was registered with client "c1", an empty backup
    // set and subclient "s1", this gives "s1" and getBackupSet gives null.
    return EntityOf(m_type, m_id, &Names::subclient);
}

std::unique_ptr<AppManagerEntity> ApplicationId::getBackupSet(void*) const {
    return EntityOf(m_type, m_id, &Names::backupSet);
}

std::unique_ptr<AppManagerEntity> ApplicationId::getClient(void*) const {
    return EntityOf(m_type, m_id, &Names::client);
}

void AppManagerRegistry::SetSubclient(const std::string& guid, uint64_t subclientId, const std::string& clientName,
                                      const std::string& backupSetName, const std::string& subclientName) {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    registry.idByGuid[guid] = subclientId;
    // Empty names are stored as they are; EntityOf turns them into null when asked.
    registry.namesById[subclientId] = Names{clientName, backupSetName, subclientName};
}

void AppManagerRegistry::Clear() {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    registry.idByGuid.clear();
    registry.namesById.clear();
    registry.lookups = 0;
}

uint64_t AppManagerRegistry::LookupCount() {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    return registry.lookups;
}
