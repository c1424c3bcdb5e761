// NVersionFilter admits at most N versions per node while a caller walks versions newest first:
// N = 1 keeps one version per node, 0 admits nothing, 255 admits all.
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
    void Initialize(uint32_t nodeCount, uint32_t versionsPerNode);

    // Both are asked of every version a walk reads: kept inline.
    bool CanAddVersion(uint32_t node) const {
        if (m_limit >= kAllVersions) return true;
        if (m_limit == 0) return false;
        return node >= m_counts.size() || m_counts[node] < m_limit;
    }
    // Takes a place for the node; false when it has none left.
    bool AddVersion(uint32_t node) {
        if (!CanAddVersion(node)) return false;
        if (m_limit >= kAllVersions) return true;
        if (node >= m_counts.size()) m_counts.resize(static_cast<size_t>(node) + 1, 0);
        ++m_counts[node];
        return true;
    }

private:
    uint32_t m_limit = kAllVersions;
    std::vector<uint8_t> m_counts;  // grows with the highest node seen
};

}  // namespace I2
