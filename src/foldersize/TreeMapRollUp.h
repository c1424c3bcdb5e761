// The roll-up policy (foldersize/FolderSizePropagation.h) over a TreeMap, shared by the full
// folder-size computation and the folder sizes of a filtered browse: a node's own amount is its
// cache's own size, what its sub-folders carry up goes to its subtree size. A folder's place in
// the tree is found from its newest version that the caller's validity holds valid (the
// application's, under the caller's filters); each folder is looked up once, and the version found is kept for the caller
// (LookedUpVersion), so that a parent can list the child folders linked below it.
//
// The full computation also asks (KeepTargets) for each folder's version its size is written to:
// the newest with a location in the archive files counted. The walk of a folder's versions that
// finds its link goes on to it, and keeps its row, so that the write needs no search of its own.
//
// The lookups can also be made ahead, by a policy on a reader's view of the same rows on a thread
// of its own (TakeLookups), and handed to the policy that rolls up (AdoptLookups): the roll-up then
// walks only the folders it was not handed.
//
// Ownership: borrows the tree, the view, the job (may be null: the roll-up is then never asked to
// stop) and the logger, and keeps the validity, whatever it borrows; all must outlive the policy.
// Thread rules: one thread; nothing locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/TreeMap.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "foldersize/FolderSizePropagation.h"
#include "foldersize/VersionsOfNodesWalk.h"

namespace I2 {

class TreeMapRollUp {
public:
    // Whether a version of a folder may give it its place in the tree.
    using Validity = std::function<bool(FSView*, VersionTableCursor&)>;

    TreeMapRollUp(TreeMap& tree, Validity isValid, FSView* view, IndexingJobInfo* job, EvDebug& logger)
        : m_tree(tree), m_isValid(std::move(isValid)), m_view(view), m_job(job), m_logger(logger),
          m_cursor(view->GetVersionTable()->NewCursor()) {}

    TreeNode* Get(uint32_t id) { return m_tree.Get(id); }
    TreeNode* Create(uint32_t id) { return m_tree.CheckAdd(id); }
    uint32_t Id(TreeNode* node) { return node->nodeId; }
    TreeNode*& Parent(TreeNode* node) { return node->parent; }
    int64_t Own(TreeNode* node) { return static_cast<int64_t>(node->cache.ownSize); }
    void AddToChildren(TreeNode* node, int64_t amount) { node->cache.subtreeSize += static_cast<uint64_t>(amount); }
    // Lookup keeps, besides each folder's link, its newest version with a location in
    // targetAfiles (borrowed; it must outlive the policy).
    void KeepTargets(const Utils::BitMappedValue* targetAfiles) {
        m_targetAfiles = targetAfiles;
        m_keepTargets = true;
    }

    // Looks up each folder of ids (ascending) not looked up yet as Lookup would, in one walk of
    // their versions per batch of folders instead of a search per folder. The folders a walk that
    // failed did not finish are left to Lookup.
    void LookUpAll(const std::vector<uint32_t>& ids) {
        if (!m_lookedUp.empty()) {
            std::vector<uint32_t> left;
            for (uint32_t id : ids) {
                if (m_lookedUp.count(id) == 0) left.push_back(id);
            }
            if (left.size() < ids.size()) return LookUpAll(left);
        }
        if (ids.empty()) return;
        LookedUp found;
        bool linked = false;
        bool done = false;
        const auto open = [&](uint32_t) {
            found = LookedUp();
            linked = false;
            done = false;
        };
        const auto take = [&] {
            if (!done) done = Take(found, linked);
        };
        const auto close = [&](uint32_t id) {
            m_lookedUp.emplace(id, found);
            return true;
        };
        bool complete = true;
        if (!WalkVersionsOfNodes(*m_view->GetVersionTable(), *m_cursor, ids, open, take, close, complete)) return;
        // A folder the walk did not meet has no version.
        for (uint32_t id : ids) m_lookedUp.emplace(id, LookedUp());
    }

    // 0 and 0 when the folder has no valid version: its walk ends there.
    KeskError Lookup(uint32_t id, uint64_t& versionId, uint32_t& parentId) {
        auto known = m_lookedUp.find(id);
        if (known == m_lookedUp.end()) {
            LookedUp found;
            bool linked = false;
            VersionTable* table = m_view->GetVersionTable();
            table->Search(*m_cursor, VersionTable::kByNodeOrderBy, {id, UINT64_MAX}, kCompareNextDown);
            for (; m_cursor->IsOK() && m_cursor->GetNodeId() == id; ++*m_cursor) {
                if (Take(found, linked)) break;
            }
            known = m_lookedUp.emplace(id, found).first;
        }
        versionId = known->second.versionId;
        parentId = known->second.parentId;
        return KeskError();
    }
    void LogLoop(uint32_t id, uint64_t versionId) { LogFolderSizeLoop(m_logger, id, versionId); }
    // The root's parent is 0: a folder that is its own parent is a damaged link.
    bool SelfParentIsLoop() { return true; }
    bool ShouldQuit() { return m_job != nullptr && m_job->ShouldQuitJob(); }

    // The version Lookup found for the folder; 0 when it was not looked up or has none.
    uint64_t LookedUpVersion(uint32_t id) const {
        auto known = m_lookedUp.find(id);
        return known == m_lookedUp.end() ? 0 : known->second.versionId;
    }
    // That version's order-by; 0 when there is none.
    uint64_t LookedUpOrderBy(uint32_t id) const {
        auto known = m_lookedUp.find(id);
        return known == m_lookedUp.end() ? 0 : known->second.orderBy;
    }

    // Whether Lookup read the folder's versions for its target (KeepTargets); if so, found says
    // whether it has one, and the target is then loaded into the policy's cursor, to be written
    // through it. REQUIRES: nothing wrote the version table since the lookups but these targets.
    bool LoadTarget(uint32_t id, bool& found, VersionTableCursor*& cursor) {
        found = false;
        cursor = nullptr;
        auto known = m_lookedUp.find(id);
        if (!m_keepTargets || known == m_lookedUp.end()) return false;
        if (known->second.targetRow == kNoTarget) return true;
        m_targets.Load(known->second.targetRow, *m_cursor);
        found = true;
        cursor = m_cursor.get();
        return true;
    }

private:
    static constexpr size_t kNoTarget = SIZE_MAX;
    struct LookedUp {
        uint64_t versionId = 0;
        uint64_t orderBy = 0;
        uint32_t parentId = 0;
        size_t targetRow = kNoTarget;  // in the targets kept with it
    };

public:
    // What the lookups found: each folder's link and target, with the target rows kept.
    struct Lookups {
        std::map<uint32_t, LookedUp> lookedUp;
        CTreeRowStore targets;
    };
    // Hands over what the lookups found so far; the policy then holds none.
    Lookups TakeLookups() {
        Lookups found{std::move(m_lookedUp), std::move(m_targets)};
        m_lookedUp.clear();
        m_targets = CTreeRowStore();
        return found;
    }
    // Takes lookups another policy made, but for the folders of stale (ascending), which are looked
    // up again when asked. REQUIRES: found was made by a policy with the same filters and target
    // archive files, over rows of this view that are still as it read them but for those of the
    // folders of stale; this policy has looked up nothing yet.
    void AdoptLookups(Lookups found, const std::vector<uint32_t>& stale) {
        m_lookedUp = std::move(found.lookedUp);
        m_targets = std::move(found.targets);
        for (uint32_t id : stale) m_lookedUp.erase(id);
    }

private:
    TreeMap& m_tree;
    Validity m_isValid;
    FSView* m_view;
    IndexingJobInfo* m_job;
    EvDebug& m_logger;

    // One version of a folder's walk (under m_cursor), its newest first: the first valid one is
    // its link, the first with a location in the target archive files its target (kept). True
    // once the walk has found all it looks for.
    bool Take(LookedUp& found, bool& linked) {
        if (m_keepTargets && found.targetRow == kNoTarget &&
            m_view->HasValidLocation(*m_cursor, m_targetAfiles, false, false)) {
            found.targetRow = m_targets.Size();
            m_targets.Keep(*m_cursor);
        }
        if (!linked && m_isValid(m_view, *m_cursor)) {
            found.versionId = m_cursor->GetVersionId();
            found.orderBy = m_cursor->GetOrderBy();
            found.parentId = m_cursor->GetParentId();
            linked = true;
        }
        return linked && (!m_keepTargets || found.targetRow != kNoTarget);
    }

    std::unique_ptr<VersionTableCursor> m_cursor;  // reads whole rows: a kept target is written from it
    std::map<uint32_t, LookedUp> m_lookedUp;       // folder -> its link and target
    bool m_keepTargets = false;
    const Utils::BitMappedValue* m_targetAfiles = nullptr;
    CTreeRowStore m_targets;
};

}  // namespace I2
