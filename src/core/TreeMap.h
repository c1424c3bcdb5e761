// The folder tree of a folder-size computation: TreeMap maps a node id to its TreeNode, in
// ascending node id, and owns every node in it; a node's TreeNodeCache holds the folder's own
// size, the size added up from its sub-folders, and a result set it owns. Parent links point into
// the same tree and are set by the folder-size roll-up. A tree belongs to one worker at a time
// (or to a session cache, used only while that cache is held); no locks inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace I2 {

class ResultSet;

struct TreeNodeCache {
    TreeNodeCache() = default;
    ~TreeNodeCache();
    TreeNodeCache(const TreeNodeCache&) = delete;
    TreeNodeCache& operator=(const TreeNodeCache&) = delete;

    // Own size plus subtree size.
    uint64_t GetTotalSize() const { return ownSize + subtreeSize; }

    uint64_t ownSize = 0;            // the items directly in the folder
    uint64_t subtreeSize = 0;        // added up from the sub-folders
    ResultSet* resultSet = nullptr;  // owned; deleted with the cache
};

struct TreeNode {
    TreeNode() = default;
    explicit TreeNode(unsigned int id) : nodeId(id) {}
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    uint32_t nodeId = 0;
    TreeNode* parent = nullptr;  // not owned: another node of the same tree
    TreeNodeCache cache;
};

class TreeMap {
public:
    using Tree = std::map<uint32_t, TreeNode*>;

    TreeMap() = default;
    ~TreeMap();
    TreeMap(const TreeMap&) = delete;
    TreeMap& operator=(const TreeMap&) = delete;

    // Inserts (id, node) and takes the node. When the id is already present the tree is left
    // unchanged and does NOT take the node: the caller still owns it and frees it.
    // Returns true when the node was taken.
    bool Add(unsigned int id, TreeNode* node);
    // The node of id, or null.
    TreeNode* Get(unsigned int id) const;
    // The node of id; when absent, a new node with that id is made, inserted and returned.
    TreeNode* CheckAdd(unsigned int id);
    size_t size() const { return m_tree.size(); }
    // The underlying map, for iteration in node-id order.
    Tree& GetTree() { return m_tree; }
    const Tree& GetTree() const { return m_tree; }

private:
    Tree m_tree;
};

}  // namespace I2
