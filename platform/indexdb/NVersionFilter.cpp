/*
 * Sets up empty chunk slots, then allocates a chunk's counters when a node in it is first counted.
 */
#include "indexdb/NVersionFilter.h"

namespace I2 {

void NVersionFilter::Initialize(uint32_t nodeCount, uint32_t versionsPerNode) {
    m_limit = versionsPerNode;
    // Resize alone would keep counts from an earlier walk.
    m_chunks.clear();
    m_chunks.resize((static_cast<size_t>(nodeCount) >> kChunkShift) + 1);
}

void NVersionFilter::Count(uint32_t node) {
    const size_t chunk = node >> kChunkShift;
    if (chunk >= m_chunks.size()) m_chunks.resize(chunk + 1);
    std::vector<uint8_t>& counts = m_chunks[chunk];
    if (counts.empty()) counts.assign(m_limit == 1 ? kChunkNodes / 8 : kChunkNodes, 0);
    const uint32_t at = node & (kChunkNodes - 1);
    if (m_limit == 1) {
        // Node 32778 is chunk 1, at 10: byte 1, bit 2.
        counts[at >> 3] = static_cast<uint8_t>(counts[at >> 3] | 1u << (at & 7));
        return;
    }
    // Cannot wrap: the highest limit counted is 254.
    ++counts[at];
}

}  // namespace I2
