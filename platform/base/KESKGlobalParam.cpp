/*
 * Reads and overrides one settings section through ConfigLoader, and remembers the names
 * overridden here so that clearing touches no others.
 */
#include "base/KESKGlobalParam.h"
#include "base/Mutex.h"

#include <mutex>
#include <set>

#include "base/ConfigLoader.h"

using I2::Mutex;
using I2::MutexLock;

namespace {

Mutex g_mutex;
std::set<std::string> g_overridden GUARDED_BY(g_mutex);  // names this class put into the loader

}  // namespace

int KESKGlobalParam::get(const std::string& name, int& value, void*) {
    return I2::Utils::ConfigLoader().GetProperty(name, kSection, value).IsSuccess() ? 0 : 2;
}

void KESKGlobalParam::SetOverride(const std::string& name, int value) {
    // Held across both steps, so that a concurrent ClearOverrides cannot run between them and miss
    // the name.
    MutexLock lock(g_mutex);
    I2::Utils::ConfigLoader::SetOverride(name, value, kSection);
    g_overridden.insert(name);
}

void KESKGlobalParam::ClearOverrides() {
    MutexLock lock(g_mutex);
    for (const std::string& name : g_overridden) I2::Utils::ConfigLoader::ClearOverride(name, kSection);
    g_overridden.clear();
}
