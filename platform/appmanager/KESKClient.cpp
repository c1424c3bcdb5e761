/*
 * Answers questions about a client from two static maps, one from GUID text to display name and
 * one from client id to record. Which map an object can use depends on its constructor: the GUID
 * one leaves the client id 0, and the id one leaves the name type 0, which getDisplayName refuses.
 * The record getters all go through FindRecord, which copies the record out under the lock. One
 * mutex guards both maps, but each is filled and cleared on its own.
 */
#include "appmanager/KESKClient.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>

using I2::Mutex;
using I2::MutexLock;

namespace {

struct ClientRegistry {
    Mutex mutex;
    std::map<std::string, std::string> displayNames GUARDED_BY(mutex);
    std::map<int64_t, KESKClient::Record> records GUARDED_BY(mutex);
};

ClientRegistry& Registry() {
    static ClientRegistry registry;
    return registry;
}

}  // namespace

int KESKClient::getDisplayName(std::string& name, void*) const {
    // Tested before the registry is touched. On either failure name keeps what the caller had in
    // it, unlike the record getters, which always write their output.
    if (m_nameType != kDisplayNameType) return 2;
    ClientRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    auto found = registry.displayNames.find(m_guid);
    if (found == registry.displayNames.end()) return 2;
    name = found->second;
    return 0;
}

bool KESKClient::FindRecord(Record& record) const {
    ClientRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    auto found = registry.records.find(m_clientId);
    if (found == registry.records.end()) return false;
    // A full copy, so the getters can read it after the lock is released, even if SetRecord
    // replaces the entry meanwhile.
    record = found->second;
    return true;
}

int KESKClient::isNASClient(bool& nas, void*) const {
    // Starts with the defaults of Record, and FindRecord leaves it alone on a miss; that is how an
    // unknown client comes to answer false. The other getters rely on the same.
    Record record;
    const bool known = FindRecord(record);
    nas = record.nasClient;
    return known ? 0 : 2;
}

int KESKClient::isNonNDMPClient(bool& nonNdmp, void*) const {
    Record record;
    const bool known = FindRecord(record);
    nonNdmp = record.nonNdmpClient;
    return known ? 0 : 2;
}

int KESKClient::getNetworkHostnameMangled(std::string& host, void*) const {
    Record record;
    const bool known = FindRecord(record);
    host = record.networkHostMangled;
    return known ? 0 : 2;
}

int KESKClient::getName(std::string& name, void*) const {
    Record record;
    const bool known = FindRecord(record);
    name = record.name;
    return known ? 0 : 2;
}

void KESKClient::SetDisplayName(const std::string& guid, const std::string& name) {
    ClientRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.displayNames[guid] = name;
}

void KESKClient::ClearDisplayNames() {
    ClientRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.displayNames.clear();
}

void KESKClient::SetRecord(int64_t clientId, const Record& record) {
    ClientRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.records[clientId] = record;
}

void KESKClient::ClearRecords() {
    ClientRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.records.clear();
}
