// IdxFolderSizeUpdater changes the stored folder sizes of one file-system view by signed amounts
// without recomputing the whole tree: callers add a size change per folder (AddFolderDelta), and
// UpdateFolderSizeInDB carries every change up to each ancestor folder exactly once and adds the
// totals to the folders' current versions. Used by the end-user erase of live update.
//
// A folder's current version is its newest version that the application's validity rule accepts
// (with an unfilled filter: any archive file), or its newest erased version: the erase flags its
// versions before it applies the updater.
//
// Calling order: construct, AddFolderDelta any number of times, UpdateFolderSizeInDB once, destroy
// (a second update would add the changes again).
//
// Ownership: the node map owns its nodes; the view is borrowed and must stay open for writing
// while UpdateFolderSizeInDB runs. Thread rules: one thread; nothing locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "base/EvDebug.h"
#include "base/KeskError.h"

namespace I2 {

class FSView;
class IdxFSApp;

class IdxFolderSizeUpdater {
public:
    struct tree_node_t {
        explicit tree_node_t(unsigned int id) : nodeId(id) {}
        void add_delta(long value) { delta += value; }

        uint32_t nodeId;
        tree_node_t* parent = nullptr;  // another node of the same map; never owned
        int64_t delta = 0;              // the change of the folder itself
        int64_t childDelta = 0;         // the changes of its descendants in the map
    };

    explicit IdxFolderSizeUpdater(FSView* view) : m_view(view) {}
    ~IdxFolderSizeUpdater() = default;
    IdxFolderSizeUpdater(const IdxFolderSizeUpdater&) = delete;
    IdxFolderSizeUpdater& operator=(const IdxFolderSizeUpdater&) = delete;

    // Deltas for one folder add up.
    void AddFolderDelta(unsigned int nodeId, long long delta);
    // Propagates and writes the collected changes. app decides which folder version is current.
    // 22 "Failed to find directory entry for node [%u]" leaves every folder unchanged.
    KeskError UpdateFolderSizeInDB(IdxFSApp* app);

    // Inserts node under nodeId and takes it; an id already present keeps its node (node is freed).
    void Add(unsigned int nodeId, tree_node_t* node);
    tree_node_t* Get(unsigned int nodeId) const;
    // The node of nodeId, made with zero changes when missing.
    tree_node_t* GetNode(unsigned int nodeId);
    const std::map<uint32_t, std::unique_ptr<tree_node_t>>& Nodes() const { return m_nodes; }

private:
    FSView* m_view;
    EvDebug m_logger;
    std::map<uint32_t, std::unique_ptr<tree_node_t>> m_nodes;  // ascending node id
};

// The node half of a roll-up policy (foldersize/FolderSizePropagation.h) over an updater's nodes:
// each node's own change is carried up into its ancestors' childDelta. The version lookups are the
// deriving policy's.
class FolderDeltaNodes {
public:
    using Node = IdxFolderSizeUpdater::tree_node_t;
    explicit FolderDeltaNodes(IdxFolderSizeUpdater& nodes) : m_nodes(nodes) {}

    Node* Get(uint32_t id) { return m_nodes.Get(id); }
    Node* Create(uint32_t id) { return m_nodes.GetNode(id); }
    uint32_t Id(Node* node) { return node->nodeId; }
    Node*& Parent(Node* node) { return node->parent; }
    int64_t Own(Node* node) { return node->delta; }
    void AddToChildren(Node* node, int64_t amount) { node->childDelta += amount; }

private:
    IdxFolderSizeUpdater& m_nodes;
};

}  // namespace I2
