// The walk that reads the versions of many nodes of a view at once, shared by the folder-size
// roads: a statement per batch of nodes instead of a search per node.
//
// Stateless; the table and cursor are borrowed. Thread rules: those of the table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "indexdb/IndexTables.h"

namespace I2 {

// Reads the versions of nodes (node ids, each once, ascending), each node's newest first, in one
// walk per batch of nodes: a search per node cost a statement's start and end each. open(node)
// comes before a node's first version,
// take() at each of its versions (under cursor), close(node) after its last; a close that answers
// false ends the walks, and complete is then false. Versions above lastId are passed over: a node
// with none below it is neither opened nor closed. With restOfNode, take() may set *restOfNode to
// pass over the node's older versions, unread: close(node) then follows its last version read.
// False when the rows could not be read.
template <class Nodes, class Open, class Take, class Close>
bool WalkVersionsOfNodes(VersionTable& versions, VersionTableCursor& cursor, const Nodes& nodes,
                         Open open, Take take, Close close, bool& complete, uint64_t lastId = UINT64_MAX,
                         bool* restOfNode = nullptr) {
    constexpr size_t kNodesPerWalk = 4096;
    complete = true;
    std::vector<int64_t> batch;
    batch.reserve(std::min(nodes.size(), kNodesPerWalk));
    for (auto next = nodes.begin(); next != nodes.end() && complete;) {
        batch.clear();
        for (; next != nodes.end() && batch.size() < kNodesPerWalk; ++next) batch.push_back(*next);
        bool opened = false;
        uint32_t current = 0;
        const auto visit = [&](CTreeCursorBase&) {
            if (!opened || cursor.GetNodeId() != current) {
                if (opened && !close(current)) {
                    complete = false;
                    return false;
                }
                current = cursor.GetNodeId();
                opened = true;
                open(current);
            }
            take();
            return true;
        };
        if (!versions.VisitKeyRows(cursor, VersionTable::kByNodeOrderBy, batch, true, visit, lastId, restOfNode)) {
            return false;
        }
        if (complete && opened && !close(current)) complete = false;
    }
    return true;
}

}  // namespace I2
