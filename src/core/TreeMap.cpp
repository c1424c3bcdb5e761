/*
 * Keeps tree nodes behind raw pointers in an ordered map and frees them with it.
 */
#include "core/TreeMap.h"

#include <memory>

#include "indexdb/ResultSet.h"

namespace I2 {

TreeNodeCache::~TreeNodeCache() { delete resultSet; }

TreeMap::~TreeMap() {
    for (auto& [id, node] : m_tree) delete node;
}

bool TreeMap::Add(unsigned int id, TreeNode* node) { return m_tree.emplace(id, node).second; }

TreeNode* TreeMap::Get(unsigned int id) const {
    auto found = m_tree.find(id);
    return found == m_tree.end() ? nullptr : found->second;
}

TreeNode* TreeMap::CheckAdd(unsigned int id) {
    if (TreeNode* existing = Get(id)) return existing;
    // The unique_ptr holds the node until emplace has returned, so a throwing insert cannot leak
    // it.
    auto node = std::make_unique<TreeNode>(id);
    m_tree.emplace(id, node.get());
    return node.release();
}

}  // namespace I2
