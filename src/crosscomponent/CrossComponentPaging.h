// The page of a fan-out: each component is asked for every row up to the end of the requester's
// page, and the merged answer is cut to the page itself.
#pragma once

#include <algorithm>
#include <cstdint>

#include "messages/MessageClasses.h"

namespace I2 {

// A page that ends past the largest signed 32-bit count asks for every result.
constexpr int64_t kFanOutEveryResult = 2147483647;

// The end of a page as a count of rows from the first: start + size, every result for a negative
// size (-1 asks for all), saturated at kFanOutEveryResult instead of wrapped.
inline int64_t WidenedPageSize(KeskCRef<databrowse::BrowsePaging> paging) {
    const int64_t start = std::max<int64_t>(paging.get(databrowse::BrowsePaging::kStart), 0);
    const int64_t size = paging.get(databrowse::BrowsePaging::kCount);
    if (size < 0 || start > kFanOutEveryResult || size > kFanOutEveryResult - start) return kFanOutEveryResult;
    return start + size;
}

}  // namespace I2
