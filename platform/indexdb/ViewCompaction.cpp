// The views' compaction: the rows of pruned archive files leave the compacted copy of an index.
#include <set>
#include <vector>

#include "base/Clock.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// Deletes the rows search finds while same(row) holds; visit sees each first.
template <class Table, class Cursor, class Same>
KeskError DeleteRows(Table& table, Cursor* cursor, Same same, const char* what) {
    for (; cursor->IsOK() && same(*cursor); (*cursor)++) {
        if (cursor->DeleteRecord() != 0) return TableFailure(IDX_HERE, table, what);
    }
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, table, what);
    return KeskError();
}

// The rows of one version in the copy: its locations, stubs, metadata and extents, then itself.
KeskError DeletePrunedVersion(FSView& view, uint64_t versionId) {
    LocationTable& locations = *view.GetLocationTable();
    KeskError err = DeleteRows(locations, locations.SearchByVersionAfileOffset(versionId, 0, 0, kCompareNextUp),
                               [versionId](const LocationTableCursor& row) { return row.GetVersionId() == versionId; },
                               "delete a pruned location");
    if (err.IsError()) return err;
    StubTable& stubs = *view.GetStubTable();
    err = DeleteRows(stubs, stubs.SearchByVersionId(versionId, kCompareExact),
                     [versionId](const StubTableCursor& row) { return row.GetVersionId() == versionId; },
                     "delete a pruned stub");
    if (err.IsError()) return err;
    MetaDataTable& metadata = *view.GetMetaDataTable();
    err = DeleteRows(metadata, metadata.SearchByVersionId(versionId, kCompareExact),
                     [versionId](const MetaDataTableCursor& row) { return row.GetVersionId() == versionId; },
                     "delete pruned metadata");
    if (err.IsError()) return err;
    FSExtentTable& extents = *view.GetFSExtentTable();
    err = DeleteRows(extents, extents.SearchByVersionIdBackupTime(versionId, 0, kCompareNextUp),
                     [versionId](const FSExtentTableCursor& row) { return row.GetVersionId() == versionId; },
                     "delete a pruned extent");
    if (err.IsError()) return err;
    VersionTable& versions = *view.GetVersionTable();
    return DeleteRows(versions, versions.SearchByVersionId(versionId, kCompareExact),
                      [versionId](const VersionTableCursor& row) { return row.GetVersionId() == versionId; },
                      "delete a pruned version");
}

// Deletes the nodes of touched left with neither a version nor a child, and then their parents
// that this leaves so.
KeskError DeleteBareNodes(FSView& view, std::set<uint32_t> touched) {
    VersionTable& versions = *view.GetVersionTable();
    NodeTable& nodes = *view.GetNodeTable();
    DirectoryTable& directories = *view.GetDirectoryTable();
    auto versionCursor = versions.NewCursor();
    auto childCursor = nodes.NewCursor();
    while (!touched.empty()) {
        const uint32_t node = *touched.rbegin();
        touched.erase(node);
        versions.Search(*versionCursor, VersionTable::kByNodeOrderBy, {node}, kCompareFirstPart);
        if (versionCursor->IsOK() && versionCursor->GetNodeId() == node) continue;
        if (versionCursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read a node's versions");
        nodes.Search(*childCursor, NodeTable::kByParentName, {node}, kCompareFirstPart);
        for (; childCursor->IsOK() && childCursor->GetParentId() == node; (*childCursor)++) {
            if (childCursor->GetNodeId() != node) break;  // a child: the node stays
        }
        if (childCursor->IsOK() && childCursor->GetParentId() == node) continue;
        if (childCursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, nodes, "read a node's children");

        NodeTableCursor* row = nodes.SearchByNodeId(node, kCompareExact);
        if (!row->IsOK()) continue;  // gone already
        const uint32_t parent = row->GetParentId();
        if (row->DeleteRecord() != 0) return TableFailure(IDX_HERE, nodes, "delete a bare node");
        KeskError err = DeleteRows(directories, directories.SearchByNodeId(node, kCompareExact),
                                   [node](const DirectoryTableCursor& dir) { return dir.GetNodeId() == node; },
                                   "delete a bare folder");
        if (err.IsError()) return err;
        if (parent != 0 && parent != node) touched.insert(parent);
    }
    return KeskError();
}

// The copy's rows hold together: every version's node and archive file, and every node's
// parent, exist.
KeskError CheckRows(FSView& view, CommonView& common) {
    VersionTable& versions = *view.GetVersionTable();
    NodeTable& nodes = *view.GetNodeTable();
    ArchiveFileTable& afiles = *common.GetArchiveFileTable();
    std::set<uint32_t> nodeIds, afileIds, parents;
    auto node = nodes.NewCursor();
    nodes.ScanOrder(*node, NodeTable::kById, 0);
    for (; node->IsOK(); (*node)++) {
        nodeIds.insert(node->GetNodeId());
        if (node->GetParentId() != node->GetNodeId()) parents.insert(node->GetParentId());
    }
    if (node->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, nodes, "read nodes");
    auto afile = afiles.NewCursor();
    afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) afileIds.insert(afile->GetAfileId());
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, afiles, "read archive files");
    for (const uint32_t parent : parents) {
        if (parent != 0 && nodeIds.count(parent) == 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Node [%u] of [%s] is the parent of nodes but is missing", parent,
                                           view.GetPath().c_str());
        }
    }
    auto version = versions.NewCursor();
    versions.ScanOrder(*version, VersionTable::kById, 0);
    for (; version->IsOK(); (*version)++) {
        const uint32_t afileId = version->GetAfileId();
        if (nodeIds.count(version->GetNodeId()) == 0 || (afileId != 0 && afileIds.count(afileId) == 0)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Version [%llu] of [%s] names a missing node or archive file",
                                           static_cast<unsigned long long>(version->GetVersionId()), view.GetPath().c_str());
        }
    }
    if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read versions");
    return KeskError();
}

}  // namespace

KeskError FSView::compaction(const std::string& destDir, const Utils::BitMappedValue&, const Utils::BitMappedValue&,
                             const std::set<uint32_t>& prunedAfiles, bool& empty, bool) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForCompaction(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView common;
    err = common.open(copyDbDir, GetProps(), 1, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    FSView copy;
    copy.SetCommonView(&common);
    copy.setComponentViewId(getComponentId(), getViewId());
    err = copy.open(destDir, GetProps(), 1, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);

    IndexTransaction unit(common.GetStoreShared());
    err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    VersionTable& versions = *copy.GetVersionTable();
    std::set<uint32_t> touchedNodes;
    for (const uint32_t afileId : prunedAfiles) {
        std::vector<uint64_t> pruned;
        auto version = versions.NewCursor();
        versions.Search(*version, VersionTable::kByAfile, {afileId}, kCompareExact);
        for (; version->IsOK() && version->GetAfileId() == afileId; (*version)++) {
            pruned.push_back(version->GetVersionId());
            touchedNodes.insert(version->GetNodeId());
        }
        if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read pruned versions");
        for (const uint64_t id : pruned) {
            err = DeletePrunedVersion(copy, id);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    err = DeleteBareNodes(copy, touchedNodes);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!touchedNodes.empty()) {
        err = common.ForgetCurrentItemCount(versions);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    err = CheckRows(copy, common);
    if (err.IsError()) return err.Push(IDX_HERE);
    auto any = versions.NewCursor();
    versions.ScanOrder(*any, VersionTable::kById, 0);
    empty = !any->IsOK();
    if (any->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read versions");
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CommonView::compaction(const std::string& destDir, const Utils::BitMappedValue&,
                                 const Utils::BitMappedValue&, const std::set<uint32_t>& prunedAfiles, bool& empty,
                                 bool) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForCompaction(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView copy;
    err = copy.open(copyDbDir, GetProps(), 1, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    IndexTransaction unit(copy.GetStoreShared());
    err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    ArchiveFileTable& afiles = *copy.GetArchiveFileTable();
    for (const uint32_t id : prunedAfiles) {
        err = DeleteRows(afiles, afiles.SearchByAfileId(id, kCompareExact),
                         [id](const ArchiveFileTableCursor& row) { return row.GetAfileId() == id; },
                         "delete a pruned archive file");
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = copy.check();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CommonView::GetIdxDbPruneTime(uint32_t retentionDays, uint32_t /*retentionCycles*/,
                                        int64_t lastCheckpointTime, uint32_t& pruneTime) {
    int64_t time = static_cast<int64_t>(Utils::Clock::Now());
    if (retentionDays != UINT32_MAX) time -= static_cast<int64_t>(retentionDays) * 86400;
    if (lastCheckpointTime > 0 && lastCheckpointTime < time) time = lastCheckpointTime;
    pruneTime = time <= 0 ? 0 : time >= INT64_C(0xFFFFFFFF) ? UINT32_MAX : static_cast<uint32_t>(time);
    return KeskError();
}

KeskError CommonView::GetAfilesToBePruned(Utils::BitMappedValue& pruned, uint32_t& agedPercent,
                                          Utils::BitMappedValue& kept, std::set<uint32_t>& prunedAfiles,
                                          uint32_t pruneTime, uint32_t agingDelay) {
    std::map<uint32_t, uint32_t> endOfImage;
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); (*image)++) endOfImage[image->GetImageId()] = image->GetEndTime();
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read images");
    const int64_t bound = static_cast<int64_t>(pruneTime) - static_cast<int64_t>(agingDelay);
    uint64_t all = 0, aged = 0;
    std::set<uint32_t> keptIds;
    prunedAfiles.clear();
    auto afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) {
        ++all;
        const bool isAged = (afile->GetFlags() & kAfileFlagAged) != 0;
        if (isAged) ++aged;
        auto end = endOfImage.find(afile->GetImageId());
        const bool ended = end != endOfImage.end() && end->second != 0 && static_cast<int64_t>(end->second) < bound;
        (isAged && ended ? prunedAfiles : keptIds).insert(afile->GetAfileId());
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read archive files");
    const uint64_t size = static_cast<uint64_t>(GetMaxAFile()) + 1;
    pruned.reset(size);
    kept.reset(size);
    for (const uint32_t id : prunedAfiles) pruned.setId(id);
    for (const uint32_t id : keptIds) kept.setId(id);
    agedPercent = all == 0 ? 0 : static_cast<uint32_t>(aged * 100 / all);
    return KeskError();
}

}  // namespace I2
