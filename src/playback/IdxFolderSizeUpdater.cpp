/*
 * Signed size changes gather in a map of nodes keyed by folder id, then reach the index in two
 * passes. The first rolls each node's change up to its ancestors, using a policy that looks up
 * parents in the version table and works on the same map. The second visits the map, finds each
 * folder's current version again and adds the node's own and descendant changes to the stored
 * size. Both passes choose versions through one helper, and no size is written until the roll-up
 * has succeeded.
 */
#include "playback/IdxFolderSizeUpdater.h"

#include <vector>

#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "foldersize/FolderSizePropagation.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionStages.h"

namespace I2 {

namespace {

// Positions cursor on the current version of a folder node; false when it has none.
bool FindCurrentFolderVersion(IdxFSApp* app, FSView* view, VersionFilters_t& filters, uint32_t node,
                              VersionTableCursor& cursor) {
    AppVersionRules rules(*app);
    VersionValidity valid(rules, filters);
    VersionTable* table = view->GetVersionTable();
    // The largest possible order value makes the search start at the node's highest entry; the
    // loop ends at the first entry of another node.
    table->Search(cursor, VersionTable::kByNodeOrderBy, {node, UINT64_MAX}, kCompareNextDown);
    for (; cursor.IsOK() && cursor.GetNodeId() == node; ++cursor) {
        // An erased version is accepted without asking the validity rule.
        if ((cursor.GetFlags() & VersionFlags::kErased) != 0 || valid.Holds(view, cursor)) return true;
    }
    return false;
}

// Owns only its cursor: the updater, app, view, filters and logger are borrowed and must outlive
// it.
class UpdaterPolicy : public FolderDeltaNodes {
public:
    UpdaterPolicy(IdxFolderSizeUpdater& updater, IdxFSApp* app, FSView* view, VersionFilters_t& filters,
                  EvDebug& logger)
        : FolderDeltaNodes(updater), m_app(app), m_view(view), m_filters(filters), m_logger(logger),
          m_cursor(view->GetVersionTable()->NewCursor()) {}

    KeskError Lookup(uint32_t id, uint64_t& versionId, uint32_t& parentId) {
        versionId = 0;
        parentId = 0;
        if (FindCurrentFolderVersion(m_app, m_view, m_filters, id, *m_cursor)) {
            versionId = m_cursor->GetVersionId();
            parentId = m_cursor->GetParentId();
        }
        // A node without a current version leaves both ids zero and so returns success, not this
        // error.
        if (versionId == 0 && parentId != 0 && parentId != id) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find directory entry for node [%u]", id);
        }
        return KeskError();
    }
    void LogLoop(uint32_t id, uint64_t versionId) { LogFolderSizeLoop(m_logger, id, versionId); }
    // A folder that is its own parent is the root.
    bool SelfParentIsLoop() { return false; }
    bool ShouldQuit() { return false; }

private:
    IdxFSApp* m_app;
    FSView* m_view;
    VersionFilters_t& m_filters;
    EvDebug& m_logger;
    // Each Lookup moves this cursor, so its values must be copied out before the next call.
    std::unique_ptr<VersionTableCursor> m_cursor;
};

}  // namespace

void IdxFolderSizeUpdater::AddFolderDelta(unsigned int nodeId, long long delta) {
    GetNode(nodeId)->add_delta(static_cast<long>(delta));
}

void IdxFolderSizeUpdater::Add(unsigned int nodeId, tree_node_t* node) {
    // Ownership is taken before the insertion, so the node is freed even if emplace throws.
    std::unique_ptr<tree_node_t> owned(node);
    m_nodes.emplace(nodeId, std::move(owned));  // an id already present keeps its node; this one is freed
}

IdxFolderSizeUpdater::tree_node_t* IdxFolderSizeUpdater::Get(unsigned int nodeId) const {
    auto found = m_nodes.find(nodeId);
    return found == m_nodes.end() ? nullptr : found->second.get();
}

IdxFolderSizeUpdater::tree_node_t* IdxFolderSizeUpdater::GetNode(unsigned int nodeId) {
    tree_node_t* node = Get(nodeId);
    if (node != nullptr) return node;
    node = new tree_node_t(nodeId);
    Add(nodeId, node);
    // The id was absent, so Add kept this very node and the pointer stays valid while the map
    // holds it.
    return node;
}

KeskError IdxFolderSizeUpdater::UpdateFolderSizeInDB(IdxFSApp* app) {
    if (app == nullptr || m_view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    EvDebug& logger = m_logger;
    const char* fn = logger.CallerName(__PRETTY_FUNCTION__);
    VersionFilters_t filters(true);

    std::vector<uint32_t> ids;
    ids.reserve(m_nodes.size());
    // The ids are copied because the policy's Create can insert into m_nodes during the roll-up.
    for (const auto& entry : m_nodes) ids.push_back(entry.first);
    UpdaterPolicy policy(*this, app, m_view, filters, logger);
    KeskError err = PropagateFolderSizes(policy, ids);
    if (err.IsError()) return err.Push(IDX_HERE);

    // These sizes are not what a full computation would write: a kept basis no longer describes them.
    err = m_view->ForgetFolderSizeBasis();
    if (err.IsError()) return err.Push(IDX_HERE);
    logger.DebugLvl(1, fn, "Updating the size of folders in DB");
    std::unique_ptr<VersionTableCursor> cursor = m_view->GetVersionTable()->NewCursor();
    // The map may now also hold ancestors that received no change of their own, only a childDelta.
    for (const auto& [nodeId, node] : m_nodes) {
        if (!FindCurrentFolderVersion(app, m_view, filters, nodeId, *cursor)) continue;
        // Two's-complement sum: a negative total is stored as it comes out.
        const uint64_t size = cursor->GetAppSize() + static_cast<uint64_t>(node->delta) +
                              static_cast<uint64_t>(node->childDelta);
        // A stored 1000 with delta -300 and childDelta 50 becomes 750: the cast negative wraps,
        // and the addition wraps back.
        cursor->SetAppSize(size);
        // A failed write leaves that folder as it was; the others are still written.
        (void)cursor->UpdateRecord();
    }
    logger.DebugLvl(1, fn, "Finished updating the size of folders in DB");
    return KeskError();
}

}  // namespace I2
