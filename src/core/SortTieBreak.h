// The order every sorted answer shares past the fields its request sorts by. Items equal in those
// follow by their full path, byte by byte, so that no two items of one index tie: a worker's page
// of an index and the merge of several workers' pages then list the same items in one order,
// whatever order they were stored in or arrived in, and a merge that takes each worker's first
// rows in that order takes the rows its own page needs.
//
// A sort cache that holds these keys is initialised with kPathTieBreakParts more parts than the
// request's sort fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "indexdb/TVarlenSortCache.h"

namespace I2 {

constexpr uint32_t kPathTieBreakParts = 1;

// Adds the full path (as the answer's item carries it) as the key's last part. One zero byte past
// the text ends it, so that a path sorts before every longer path it begins.
inline void AddPathTieBreak(TVarlenSortCache& cache, const std::string& fullPath) {
    cache.AddFieldToKey(fullPath, static_cast<uint16_t>(std::min<size_t>(fullPath.size() + 1, UINT16_MAX)));
}

}  // namespace I2
