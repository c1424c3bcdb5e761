#include "appmanager/KESKClient.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>

using I2::Mutex;
using I2::MutexLock;

namespace {

struct DisplayNames {
    Mutex mutex;
    std::map<std::string, std::string> byGuid GUARDED_BY(mutex);
};

DisplayNames& Registry() {
    static DisplayNames names;
    return names;
}

}  // namespace

int KESKClient::getDisplayName(std::string& name, void*) const {
    if (m_nameType != kDisplayNameType) return 2;
    DisplayNames& names = Registry();
    MutexLock lock(names.mutex);
    auto found = names.byGuid.find(m_guid);
    if (found == names.byGuid.end()) return 2;
    name = found->second;
    return 0;
}

void KESKClient::SetDisplayName(const std::string& guid, const std::string& name) {
    DisplayNames& names = Registry();
    MutexLock lock(names.mutex);
    names.byGuid[guid] = name;
}

void KESKClient::ClearDisplayNames() {
    DisplayNames& names = Registry();
    MutexLock lock(names.mutex);
    names.byGuid.clear();
}
