#include "base/KESKGlobalParam.h"

#include <mutex>
#include <set>

#include "base/ConfigLoader.h"

namespace {

std::mutex g_mutex;
std::set<std::string> g_overridden;  // guarded by g_mutex: names this class put into the loader

}  // namespace

int KESKGlobalParam::get(const std::string& name, int& value, void*) {
    return I2::Utils::ConfigLoader().GetProperty(name, kSection, value).IsSuccess() ? 0 : 2;
}

void KESKGlobalParam::SetOverride(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    I2::Utils::ConfigLoader::SetOverride(name, value, kSection);
    g_overridden.insert(name);
}

void KESKGlobalParam::ClearOverrides() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string& name : g_overridden) I2::Utils::ConfigLoader::ClearOverride(name, kSection);
    g_overridden.clear();
}
