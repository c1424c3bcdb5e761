#include "indexdb/NVersionFilter.h"

namespace I2 {

void NVersionFilter::Initialize(uint32_t nodeCount, uint32_t versionsPerNode) {
    m_limit = versionsPerNode;
    m_counts.assign(nodeCount + 1, 0);
}

bool NVersionFilter::CanAddVersion(uint32_t node) const {
    if (m_limit >= kAllVersions) return true;
    if (m_limit == 0) return false;
    return node >= m_counts.size() || m_counts[node] < m_limit;
}

bool NVersionFilter::AddVersion(uint32_t node) {
    if (!CanAddVersion(node)) return false;
    if (m_limit >= kAllVersions) return true;
    if (node >= m_counts.size()) m_counts.resize(static_cast<size_t>(node) + 1, 0);
    ++m_counts[node];
    return true;
}

}  // namespace I2
