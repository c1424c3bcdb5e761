// FSView: the folders that lead to a set of results, for a browse that shows one folder level at a
// time but only what lies on the way to the results.
#include <memory>
#include <set>

#include "indexdb/FSView.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"

namespace I2 {

KeskError FSView::FindMatchingParents(ResultSet& results, std::set<uint64_t>& parents) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    VersionTableIterator iterator;
    // Only where each result lies is read: a whole row costs several times its parent's decoding.
    iterator.ReadOnlyColumnMask(uint64_t{1} << VersionTableCursor::kId | uint64_t{1} << VersionTableCursor::kParent);
    VersionTableCursor* version = iterator.First(&results, &m_versions);
    for (; version != nullptr && version->IsOK(); version = iterator.Next()) {
        const uint32_t parent = version->GetParentId();
        if (parent != 0) parents.insert(parent);
    }
    if (version != nullptr && version->GetErrorCode() != kCursorScanComplete && version->GetErrorCode() != 0) {
        return TableFailure(IDX_HERE, m_versions, "read the versions of the results");
    }
    return KeskError();
}

KeskError FSView::PopulateParentToChildDirNodesMap(const std::set<uint64_t>& folders,
                                                   std::map<uint32_t, std::vector<uint32_t>>& childFolders) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    // Children as sets while the walks run, so that a folder reached from several results is listed
    // once; the lists come out in ascending node id.
    std::map<uint32_t, std::set<uint32_t>> children;
    std::unique_ptr<DirectoryTableCursor> directory = m_directories.NewCursor();
    for (const uint64_t folder : folders) {
        uint32_t current = static_cast<uint32_t>(folder);
        if (!children.emplace(current, std::set<uint32_t>()).second) continue;
        // Up towards the root until a folder whose way up is known already. A folder met again (a
        // damaged parent chain that loops) is known by then, so every walk ends.
        while (true) {
            m_directories.Search(*directory, DirectoryTable::kByNode, {current}, kCompareExact);
            if (!directory->IsOK()) {
                if (directory->GetErrorCode() != kCursorScanComplete && directory->GetErrorCode() != 0) {
                    return TableFailure(IDX_HERE, m_directories, "read a folder's parent");
                }
                break;  // not a folder of the directory table: nothing above it to show
            }
            const uint32_t parent = directory->GetParentId();
            if (parent == 0 || parent == current) break;
            const bool known = children.count(parent) != 0;
            children[parent].insert(current);
            if (known) break;
            current = parent;
        }
    }
    for (const auto& [folder, below] : children) {
        childFolders[folder].assign(below.begin(), below.end());
    }
    return KeskError();
}

}  // namespace I2
