// The roll-up of folder sizes through the parent links, shared by the incremental updater and the
// full computation: each folder's own amount is carried to every ancestor folder exactly once.
// A chain already linked in memory is followed there; only its top node is looked up again in the
// version table, where the chain is then extended.
//
// Parent links come from stored versions and may be damaged into a cycle of any length. Every walk
// keeps the set of nodes it has credited, so a cycle is met as a node seen before: it is logged
// ("***** Loop detected ...") and the chain is cut there, never followed round again.
//
// Policy (a class with these members; it owns the nodes through its map):
//   Node* Get(uint32_t id), Node* Create(uint32_t id)      the node of an id; a new, inserted one
//   uint32_t Id(Node*), Node*& Parent(Node*)
//   int64_t Own(Node*), void AddToChildren(Node*, int64_t)
//   KeskError Lookup(uint32_t id, uint64_t& versionId, uint32_t& parentId)   0/0 when none
//   void LogLoop(uint32_t id, uint64_t versionId)
//   bool SelfParentIsLoop()    a node that is its own parent is a loop (else: the root)
//   bool ShouldQuit()          polled after each entry
// Thread rules: one thread; nothing locked.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "framework/IndexingJobInfo.h"

namespace I2 {

// The one text of a loop in the parent links.
inline void LogFolderSizeLoop(EvDebug& logger, uint32_t nodeId, uint64_t versionId) {
    logger.DebugLvl(-2, logger.CallerName(__PRETTY_FUNCTION__),
                    "***** Loop detected while processing folder size for node id [%u] versionId [%llu] *****", nodeId,
                    static_cast<unsigned long long>(versionId));
}

// Carries Own() of each node of ids into AddToChildren() of its ancestors. 1003 when ShouldQuit().
template <class Policy>
KeskError PropagateFolderSizes(Policy& policy, const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids) {
        auto* current = policy.Get(id);
        if (current == nullptr) continue;
        const int64_t amount = policy.Own(current);
        std::set<uint32_t> credited{id};
        while (policy.Id(current) != 0) {
            uint64_t versionId = 0;
            uint32_t parentId = 0;
            KeskError err = policy.Lookup(policy.Id(current), versionId, parentId);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (parentId == 0) break;
            if (parentId == policy.Id(current)) {
                if (policy.SelfParentIsLoop()) policy.LogLoop(parentId, versionId);
                break;
            }
            if (credited.count(parentId) != 0) {
                policy.LogLoop(policy.Id(current), versionId);
                break;
            }
            auto* parent = policy.Get(parentId);
            if (parent == nullptr) {
                parent = policy.Create(parentId);
                policy.Parent(current) = parent;
                policy.AddToChildren(parent, amount);
                credited.insert(parentId);
                current = parent;
                continue;
            }
            policy.Parent(current) = parent;
            // Follow the chain linked in memory; its top is looked up again above.
            auto* walked = parent;
            bool cut = false;
            while (true) {
                policy.AddToChildren(walked, amount);
                credited.insert(policy.Id(walked));
                auto* next = policy.Parent(walked);
                if (next == nullptr || next == walked) break;
                if (credited.count(policy.Id(next)) != 0) {
                    policy.LogLoop(policy.Id(next), versionId);
                    policy.Parent(walked) = nullptr;  // cut the cycle in memory too
                    cut = true;
                    break;
                }
                walked = next;
            }
            if (cut) break;
            current = walked;
        }
        if (policy.ShouldQuit()) return IndexingJobInfo::QuitError(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
