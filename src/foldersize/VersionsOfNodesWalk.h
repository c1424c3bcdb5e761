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
// with none below it is neither opened nor closed. With passBelow, take() may set *passBelow to a
// version id: the node's further versions below it may be passed over, unread (UINT64_MAX: all of
// them), and close(node) then follows its last version read. False when the rows could not be read.
//
// Asking the index whether to pass over a version costs about a tenth of reading one: it pays only
// where nodes have more versions than a reading needs. The first walk, of a few nodes, reads every
// version; later walks pass over versions while the nodes met so far had more than two each.
template <class Nodes, class Open, class Take, class Close>
bool WalkVersionsOfNodes(VersionTable& versions, VersionTableCursor& cursor, const Nodes& nodes,
                         Open open, Take take, Close close, bool& complete, uint64_t lastId = UINT64_MAX,
                         uint64_t* passBelow = nullptr) {
    constexpr size_t kNodesPerWalk = 4096;
    constexpr size_t kNodesOfFirstWalk = 64;
    constexpr uint64_t kVersionsPerNodeWorthPassing = 2;
    complete = true;
    std::vector<int64_t> batch;
    batch.reserve(std::min(nodes.size(), kNodesPerWalk));
    uint64_t versionsRead = 0, nodesOpened = 0;
    for (auto next = nodes.begin(); next != nodes.end() && complete;) {
        const bool first = versionsRead == 0 && nodesOpened == 0;
        const size_t most = passBelow != nullptr && first ? kNodesOfFirstWalk : kNodesPerWalk;
        const bool passing = passBelow != nullptr && versionsRead > kVersionsPerNodeWorthPassing * nodesOpened;
        batch.clear();
        for (; next != nodes.end() && batch.size() < most; ++next) batch.push_back(*next);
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
                ++nodesOpened;
            }
            take();
            ++versionsRead;
            return true;
        };
        if (!versions.VisitKeyRows(cursor, VersionTable::kByNodeOrderBy, batch, true, visit, lastId,
                                   passing ? passBelow : nullptr)) {
            return false;
        }
        if (complete && opened && !close(current)) complete = false;
    }
    return true;
}

}  // namespace I2
