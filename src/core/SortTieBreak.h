// The order every sorted answer shares past the fields its request sorts by. Items equal in those
// follow by their full path, folded to lower case as a name part is, so that no two items of one
// index tie but names that differ in case alone, which keep the road's own order (the newer
// first), as a page sorted by name without a sort key orders them. A worker's page
// of an index and the merge of several workers' pages then list the same items in one order,
// whatever order they were stored in or arrived in, and a merge that takes each worker's first
// rows in that order takes the rows its own page needs.
//
// A sort cache that holds these keys is initialised with kPathTieBreakParts more parts than the
// request's sort fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "indexdb/TVarlenSortCache.h"

namespace I2 {

constexpr uint32_t kPathTieBreakParts = 1;

// Adds the full path (as the answer's item carries it) as the key's last part, a path before every
// longer path it begins.
inline void AddPathTieBreak(TVarlenSortCache& cache, std::string_view fullPath) {
    cache.AddFieldToKey_IgnoreCase(fullPath, static_cast<uint16_t>(std::min<size_t>(fullPath.size(), UINT16_MAX)));
}

}  // namespace I2
