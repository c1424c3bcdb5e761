// The roll-up policy (playback/FolderSizePropagation.h) over a TreeMap, shared by the full
// folder-size computation and the folder sizes of a filtered browse: a node's own amount is its
// cache's own size, what its sub-folders carry up goes to its subtree size. A folder's place in
// the tree is found from its newest version that the application holds valid under the filters
// given; each folder is looked up once, and the version found is kept for the caller
// (LookedUpVersion), so that a parent can list the child folders linked below it.
//
// Ownership: borrows the tree, the application, the view, the filters, the job (may be null: the
// roll-up is then never asked to stop) and the logger; all must outlive the policy.
// Thread rules: one thread; nothing locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/IdxFSApp.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "playback/FolderSizePropagation.h"

namespace I2 {

class TreeMapRollUp {
public:
    TreeMapRollUp(TreeMap& tree, IdxFSApp* app, FSView* view, VersionFilters_t& filters, IndexingJobInfo* job,
                  EvDebug& logger)
        : m_tree(tree), m_app(app), m_view(view), m_filters(filters), m_job(job), m_logger(logger),
          m_cursor(view->GetVersionTable()->NewCursor()) {}

    TreeNode* Get(uint32_t id) { return m_tree.Get(id); }
    TreeNode* Create(uint32_t id) { return m_tree.CheckAdd(id); }
    uint32_t Id(TreeNode* node) { return node->nodeId; }
    TreeNode*& Parent(TreeNode* node) { return node->parent; }
    int64_t Own(TreeNode* node) { return static_cast<int64_t>(node->cache.ownSize); }
    void AddToChildren(TreeNode* node, int64_t amount) { node->cache.subtreeSize += static_cast<uint64_t>(amount); }
    // 0 and 0 when the folder has no valid version: its walk ends there.
    KeskError Lookup(uint32_t id, uint64_t& versionId, uint32_t& parentId) {
        auto known = m_lookedUp.find(id);
        if (known == m_lookedUp.end()) {
            std::pair<uint64_t, uint32_t> found{0, 0};
            VersionTable* table = m_view->GetVersionTable();
            table->Search(*m_cursor, VersionTable::kByNodeOrderBy, {id, UINT64_MAX}, kCompareNextDown);
            for (; m_cursor->IsOK() && m_cursor->GetNodeId() == id; ++*m_cursor) {
                if (!m_app->IsValidVersion(m_view, *m_cursor, m_filters)) continue;
                found = {m_cursor->GetVersionId(), m_cursor->GetParentId()};
                break;
            }
            known = m_lookedUp.emplace(id, found).first;
        }
        versionId = known->second.first;
        parentId = known->second.second;
        return KeskError();
    }
    void LogLoop(uint32_t id, uint64_t versionId) { LogFolderSizeLoop(m_logger, id, versionId); }
    // The root's parent is 0: a folder that is its own parent is a damaged link.
    bool SelfParentIsLoop() { return true; }
    bool ShouldQuit() { return m_job != nullptr && m_job->ShouldQuitJob(); }

    // The version Lookup found for the folder; 0 when it was not looked up or has none.
    uint64_t LookedUpVersion(uint32_t id) const {
        auto known = m_lookedUp.find(id);
        return known == m_lookedUp.end() ? 0 : known->second.first;
    }

private:
    TreeMap& m_tree;
    IdxFSApp* m_app;
    FSView* m_view;
    VersionFilters_t& m_filters;
    IndexingJobInfo* m_job;
    EvDebug& m_logger;
    std::unique_ptr<VersionTableCursor> m_cursor;
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> m_lookedUp;  // folder -> (version, parent)
};

}  // namespace I2
