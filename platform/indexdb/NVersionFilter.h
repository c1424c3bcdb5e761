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

    bool CanAddVersion(uint32_t node) const;
    // Takes a place for the node; false when it has none left.
    bool AddVersion(uint32_t node);

private:
    uint32_t m_limit = kAllVersions;
    std::vector<uint8_t> m_counts;  // grows with the highest node seen
};

}  // namespace I2
