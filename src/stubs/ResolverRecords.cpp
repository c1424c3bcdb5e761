#include "stubs/ResolverRecords.h"

#include <algorithm>
#include <cstring>

namespace I2 {

ResolverGuid ResolverGuidOf(const std::string& bytes) {
    ResolverGuid guid{};
    if (bytes.size() == guid.size()) std::memcpy(guid.data(), bytes.data(), guid.size());
    return guid;
}

std::string ResolverGuidBytes(const ResolverGuid& guid) {
    return std::string(reinterpret_cast<const char*>(guid.data()), guid.size());
}

void AddDistinctAfileOffset(std::vector<TAfileOffsetHolder>& positions, uint32_t afileId, uint64_t offset) {
    const TAfileOffsetHolder position(afileId, offset);
    // A stub or a data version has few positions: a linear look is cheaper than keeping them sorted.
    if (std::find(positions.begin(), positions.end(), position) != positions.end()) return;
    positions.push_back(position);
}

}  // namespace I2
