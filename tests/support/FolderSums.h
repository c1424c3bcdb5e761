// Folder sizes summed independently of the index: what a folder must hold is the sum of the
// counted sizes of the live files below it, from the test's own list of files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace IdxTest {

// live: every live file's path and the size it counts for.
inline uint64_t SumOfFilesBelow(const std::map<std::string, uint64_t>& live, const std::string& folder) {
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    uint64_t sum = 0;
    for (const auto& [path, size] : live) {
        if (path.compare(0, prefix.size(), prefix) == 0) sum += size;
    }
    return sum;
}

}  // namespace IdxTest
