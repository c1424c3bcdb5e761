// The search-accelerator statistics of a file-system view: how many versions each key of a named
// accelerator has, handed to a Statistics collector. FSVersionNodeCache holds the nodes of a view
// that have a live version (one no image has ended), read once from the view's version table:
// statistics by nodes count only the versions of these nodes.
//
// Ownership: borrows the view, which must stay open while the cache is used. Thread rules: the
// view's (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/KeskError.h"

namespace I2 {

class FSView;
class Statistics;

class FSVersionNodeCache {
public:
    explicit FSVersionNodeCache(FSView* view) : m_view(view) {}
    FSVersionNodeCache(const FSVersionNodeCache&) = delete;
    FSVersionNodeCache& operator=(const FSVersionNodeCache&) = delete;

    // Reads the nodes on first use; later calls answer from what was read.
    KeskError Load();
    bool Holds(uint32_t nodeId) const { return m_nodes.count(nodeId) != 0; }

private:
    FSView* m_view;
    bool m_loaded = false;
    std::unordered_set<uint32_t> m_nodes;
};

// Adds the counts of the named accelerator of the view to statistics. Accelerators: "parent" (key:
// a folder's node id; counted: the versions below it, the root's own left out) and "modifiedTime"
// (key: a modification time; counted: the versions with it); the companion number is the key's
// value. 22 "Unknown search accelerator [%s]" for any other name. With nodes, only the versions of
// the nodes it holds count. REQUIRES: the view is open.
KeskError GetSearchAcceleratorStatistics(FSView& view, const std::string& name, Statistics& statistics,
                                         FSVersionNodeCache* nodes = nullptr);

}  // namespace I2
