// NVersionFilter admits at most N versions per node while a caller walks versions newest first:
// N = 1 keeps one version per node, 0 admits nothing, 255 admits all.
//
// The counts are kept in chunks of consecutive node ids, each made (empty) when a node of it first
// takes a place, so that a walk of a few versions of a large index clears no array the size of the
// index; one place per node, the usual limit, is kept as one bit.
//
// Ownership: a value type. Thread rules: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace I2 {

class NVersionFilter {
public:
    static constexpr uint32_t kAllVersions = 255;

    NVersionFilter() = default;
    NVersionFilter(uint32_t nodeCount, uint32_t versionsPerNode) { Initialize(nodeCount, versionsPerNode); }
    // nodeCount: the highest node id the walk may meet; a higher one is still counted.
    void Initialize(uint32_t nodeCount, uint32_t versionsPerNode);

    // Both are asked of every version a walk reads: kept inline.
    bool CanAddVersion(uint32_t node) const {
        if (m_limit >= kAllVersions) return true;
        if (m_limit == 0) return false;
        return CountOf(node) < m_limit;
    }
    // Takes a place for the node; false when it has none left.
    bool AddVersion(uint32_t node) {
        if (!CanAddVersion(node)) return false;
        if (m_limit >= kAllVersions) return true;
        Count(node);
        return true;
    }

private:
    static constexpr uint32_t kChunkShift = 15;
    static constexpr uint32_t kChunkNodes = uint32_t{1} << kChunkShift;

    uint32_t CountOf(uint32_t node) const {
        const size_t chunk = node >> kChunkShift;
        if (chunk >= m_chunks.size() || m_chunks[chunk].empty()) return 0;
        const uint32_t at = node & (kChunkNodes - 1);
        if (m_limit == 1) return m_chunks[chunk][at >> 3] >> (at & 7) & 1u;
        return m_chunks[chunk][at];
    }
    // REQUIRES: CountOf(node) < m_limit < kAllVersions.
    void Count(uint32_t node);

    uint32_t m_limit = kAllVersions;
    // A chunk per kChunkNodes node ids, empty until one of its nodes takes a place: a bit per node
    // when the limit is 1, a byte per node otherwise.
    std::vector<std::vector<uint8_t>> m_chunks;
};

}  // namespace I2
