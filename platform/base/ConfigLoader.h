// ConfigLoader reads the index server's settings from its key file: INI-like text with
// "[section]" lines and "KEY=value" lines ('#' or ';' start a comment line). The empty
// section name selects "~Indexing". The file is the one set with SetConfigPath, else the
// one named by the environment variable IDX_CONFIG; no file means no key is set.
//
// A key that is not set leaves the caller's variable as it was, so callers put their
// fallback in the variable before the call and may drop the result.
//
// Tests set keys with SetOverride, which wins over the file, and clear them with
// ClearOverrides. Code that reads a key once per process registers a reset hook so that
// ClearOverrides (or ResetOncePerProcessReads) makes it read again.
//
// All members are thread-safe; a loader object holds no state of its own.
#pragma once

#include <functional>
#include <string>

#include "base/KeskError.h"

namespace I2::Utils {

class ConfigLoader {
public:
    // The section the empty section name selects.
    static constexpr const char* kIndexingSection = "~Indexing";

    // Sets value from key in section ("" = "~Indexing"). Unset key: error 2, value unchanged.
    // A value that is not a whole number: error 22 and a log line, value unchanged.
    KeskError GetProperty(const std::string& key, const std::string& section, int& value) const;
    KeskError GetProperty(const std::string& key, const std::string& section, std::string& value) const;

    // The key file; an empty path falls back to IDX_CONFIG.
    static void SetConfigPath(const std::string& path);
    static std::string GetConfigPath();

    // Test overrides: a key set here reads as this value, whatever the file holds.
    static void SetOverride(const std::string& key, const std::string& value, const std::string& section = "");
    static void SetOverride(const std::string& key, int value, const std::string& section = "");
    static void ClearOverride(const std::string& key, const std::string& section = "");
    // Clears every override, then runs the reset hooks.
    static void ClearOverrides();

    // Registers a function that puts a once-per-process read back to its unread state.
    static void AddResetHook(std::function<void()> hook);
    static void ResetOncePerProcessReads();
};

}  // namespace I2::Utils
