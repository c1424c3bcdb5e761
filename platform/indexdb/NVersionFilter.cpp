#include "indexdb/NVersionFilter.h"

namespace I2 {

void NVersionFilter::Initialize(uint32_t nodeCount, uint32_t versionsPerNode) {
    m_limit = versionsPerNode;
    m_counts.assign(nodeCount + 1, 0);
}

}  // namespace I2
