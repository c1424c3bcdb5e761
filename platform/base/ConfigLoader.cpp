/*
 * Answers key reads from two layers in one process-wide state: overrides held in memory, then the
 * parsed key file. A lookup that no override answers compares the file's path and modification
 * time with the cached ones and parses again only when one of them differs, so edits take effect
 * without a restart. One mutex guards all of this state. Clearing all the overrides also runs the
 * registered reset hooks.
 */
#include "base/ConfigLoader.h"
#include "base/Mutex.h"

#include "base/FXString.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "base/EvDebug.h"

namespace I2::Utils {

namespace {

using SectionKey = std::pair<std::string, std::string>;  // section, key

struct ConfigState {
    Mutex mutex;
    std::string configPath GUARDED_BY(mutex);
    std::map<SectionKey, std::string> overrides GUARDED_BY(mutex);
    std::vector<std::function<void()>> resetHooks GUARDED_BY(mutex);
    // The parsed file, kept while its path and modification time stay the same.
    std::string cachedPath GUARDED_BY(mutex);
    std::filesystem::file_time_type cachedTime GUARDED_BY(mutex);
    std::map<SectionKey, std::string> fileValues GUARDED_BY(mutex);
};

ConfigState& State() {
    static ConfigState* state = new ConfigState();
    return *state;
}

// ParseFile does not apply this: keys above the first section line are stored under the empty
// name, which this function never returns, so no lookup finds them.
std::string SectionName(const std::string& section) {
    return section.empty() ? std::string(ConfigLoader::kIndexingSection) : section;
}

std::map<SectionKey, std::string> ParseFile(const std::string& path) {
    std::map<SectionKey, std::string> values;
    std::ifstream file(path);
    std::string section;
    std::string line;
    while (std::getline(file, line)) {
        line = FXString::Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // One character cannot be both brackets, so the line has at least two and size() - 2
        // cannot wrap below zero.
        if (line.front() == '[' && line.back() == ']') {
            section = FXString::Trim(line.substr(1, line.size() - 2));
            continue;
        }
        // Only the first '=' splits: "A=b=c" sets A to "b=c". "A=" sets A to an empty text, which
        // still counts as set.
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = FXString::Trim(line.substr(0, equals));
        if (!key.empty()) values[{section, key}] = FXString::Trim(line.substr(equals + 1));
    }
    return values;
}

std::string ConfigPathLocked(const ConfigState& state) REQUIRES(state.mutex) {
    if (!state.configPath.empty()) return state.configPath;
    const char* fromEnvironment = std::getenv("IDX_CONFIG");
    return fromEnvironment != nullptr ? std::string(fromEnvironment) : std::string();
}

void RefreshFileLocked(ConfigState& state) REQUIRES(state.mutex) {
    std::string path = ConfigPathLocked(state);
    std::error_code error;
    std::filesystem::file_time_type time;
    bool exists = !path.empty() && std::filesystem::is_regular_file(path, error);
    if (exists) time = std::filesystem::last_write_time(path, error);
    if (!exists || error) {
        // Forgetting the path as well forces a new parse when the file comes back, even with its
        // old modification time.
        state.cachedPath.clear();
        state.fileValues.clear();
        return;
    }
    if (path == state.cachedPath && time == state.cachedTime) return;
    // The time was taken before the parse, so a write during it normally leaves a later time on
    // disk and the next lookup parses again.
    state.fileValues = ParseFile(path);
    state.cachedPath = path;
    state.cachedTime = time;
}

bool Lookup(const std::string& key, const std::string& section, std::string& value) {
    ConfigState& state = State();
    MutexLock lock(state.mutex);
    SectionKey wanted{SectionName(section), key};
    auto overridden = state.overrides.find(wanted);
    if (overridden != state.overrides.end()) {
        value = overridden->second;
        return true;
    }
    RefreshFileLocked(state);
    auto found = state.fileValues.find(wanted);
    if (found == state.fileValues.end()) return false;
    value = found->second;
    return true;
}

// A whole number in decimal, or in hexadecimal after "0x"; nothing else.
bool ParseInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    // A bare "0x" is too short to count as hexadecimal; in base 10 it stops at the 'x' and is
    // refused.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoll does not clear errno on success, so an older error would look like an overflow.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    // Hexadecimal names a 32-bit pattern: 0x80000000 passes and becomes -2147483648, while the
    // decimal 2147483648 fails the range check below. 0x100000000 is refused here.
    if (hex && parsed > static_cast<long long>(UINT_MAX)) return false;
    if (hex) parsed = static_cast<int>(static_cast<unsigned int>(parsed));  // 0xFFFFFFFF reads as -1
    if (parsed < INT_MIN || parsed > INT_MAX) return false;
    out = static_cast<int>(parsed);
    return true;
}

KeskError NotSet(const std::string& key, const std::string& section) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Key [%s] is not set in [%s]", key.c_str(),
                                   SectionName(section).c_str());
}

}  // namespace

KeskError ConfigLoader::GetProperty(const std::string& key, const std::string& section, int& value) const {
    std::string text;
    if (!Lookup(key, section, text)) return NotSet(key, section);
    int parsed = 0;
    if (!ParseInt(text, parsed)) {
        EvDebug log;
        log.Debug(__PRETTY_FUNCTION__, "Value [%s] of key [%s] is not a whole number, ignored", text.c_str(),
                  key.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Value [%s] of key [%s] is not a whole number", text.c_str(),
                                       key.c_str());
    }
    value = parsed;
    return KeskError();
}

KeskError ConfigLoader::GetProperty(const std::string& key, const std::string& section, std::string& value) const {
    std::string text;
    if (!Lookup(key, section, text)) return NotSet(key, section);
    value = text;
    return KeskError();
}

void ConfigLoader::SetConfigPath(const std::string& path) {
    ConfigState& state = State();
    MutexLock lock(state.mutex);
    state.configPath = path;
}

std::string ConfigLoader::GetConfigPath() {
    ConfigState& state = State();
    MutexLock lock(state.mutex);
    return ConfigPathLocked(state);
}

void ConfigLoader::SetOverride(const std::string& key, const std::string& value, const std::string& section) {
    ConfigState& state = State();
    MutexLock lock(state.mutex);
    // No reset hook runs here, so code that has already kept its once-per-process read does not
    // see the new value until one does.
    state.overrides[{SectionName(section), key}] = value;
}

void ConfigLoader::SetOverride(const std::string& key, int value, const std::string& section) {
    SetOverride(key, std::to_string(value), section);
}

void ConfigLoader::ClearOverride(const std::string& key, const std::string& section) {
    ConfigState& state = State();
    MutexLock lock(state.mutex);
    state.overrides.erase({SectionName(section), key});
}

// The overrides go first so that a hook reading its key again gets the file's value. The inner
// block releases the mutex, which ResetOncePerProcessReads takes itself.
void ConfigLoader::ClearOverrides() {
    {
        ConfigState& state = State();
        MutexLock lock(state.mutex);
        state.overrides.clear();
    }
    ResetOncePerProcessReads();
}

void ConfigLoader::AddResetHook(std::function<void()> hook) {
    ConfigState& state = State();
    MutexLock lock(state.mutex);
    // Hooks are never removed, so whatever one captures must stay valid for the rest of the
    // process.
    state.resetHooks.push_back(std::move(hook));
}

void ConfigLoader::ResetOncePerProcessReads() {
    std::vector<std::function<void()>> hooks;
    {
        ConfigState& state = State();
        MutexLock lock(state.mutex);
        // Works on a copy, so a hook may register another; that one first runs at the next reset.
        hooks = state.resetHooks;
    }
    // Run unlocked: a hook may read keys again.
    for (const std::function<void()>& hook : hooks) hook();
}

}  // namespace I2::Utils
