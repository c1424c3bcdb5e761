// What a folder holds, to tell whether something changed it: every entry below it by its path
// relative to the folder, a folder as "dir", a file by its size and a digest of all its bytes.
// Two snapshots are equal exactly when no entry was added, removed or rewritten (up to a digest
// collision). A snapshot is taken while nothing writes below the folder. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace IdxTest {

using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot SnapshotOf(const std::string& folder) {
    namespace fs = std::filesystem;
    TreeSnapshot entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string path = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            entries[path] = "dir";
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint64_t digest = 1469598103934665603ull;  // FNV-1a
        for (const char byte : bytes) digest = (digest ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
        entries[path] = std::to_string(bytes.size()) + " bytes, digest " + std::to_string(digest);
    }
    return entries;
}

// The entries added, removed or changed from before to after, one a line; empty when none.
inline std::string ChangesBetween(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::string changes;
    for (const auto& [path, what] : after) {
        auto was = before.find(path);
        if (was == before.end()) {
            changes += "added " + path + " (" + what + ")\n";
        } else if (was->second != what) {
            changes += "changed " + path + " (" + was->second + " -> " + what + ")\n";
        }
    }
    for (const auto& [path, what] : before) {
        if (after.count(path) == 0) changes += "removed " + path + " (" + what + ")\n";
    }
    return changes;
}

}  // namespace IdxTest
