#include "indexdb/JobCommitViewUpdates.h"

#include <algorithm>
#include <set>

#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

constexpr uint32_t kVersionFlagFolder = 0x1;

// True when the node has a version that no image has ended. cursor reads at least the death image.
bool HasLiveVersion(VersionTable& versions, VersionTableCursor& cursor, uint32_t nodeId, bool& failed) {
    versions.Search(cursor, VersionTable::kByNodeOrderBy, {nodeId, UINT64_MAX}, kCompareNextDown);
    for (; cursor.IsOK() && cursor.GetNodeId() == nodeId; ++cursor) {
        if (cursor.GetDeathImage() == 0) return true;
    }
    failed = cursor.GetErrorCode() == kCursorFailed;
    return false;
}

// The parents of the versions born in imageId.
KeskError ParentsOfNewVersions(VersionTable& versions, uint32_t imageId, std::set<uint32_t>& parents) {
    auto cursor = versions.NewCursor();
    cursor->ReadOnlyColumns({VersionTableCursor::kParent});  // a job's every version: decode only what is used
    versions.Search(*cursor, VersionTable::kByBirthImage, {imageId}, kCompareExact);
    uint32_t previous = 0;
    for (; cursor->IsOK(); (*cursor)++) {
        // A folder's items follow one another, so most versions repeat the parent just seen.
        if (cursor->GetParentId() == previous && !parents.empty()) continue;
        previous = cursor->GetParentId();
        parents.insert(previous);
    }
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read the job's versions");
    return KeskError();
}

KeskError AddFolderVersion(FSView& view, uint32_t nodeId, uint32_t parentNodeId, uint32_t imageId, uint32_t endTime,
                           uint32_t afileId) {
    FSVersionItem item;
    item.flags = kVersionFlagFolder;
    item.mtime = static_cast<int32_t>(endTime);
    item.ctime = static_cast<int32_t>(endTime);
    item.backupTime = endTime;
    KeskError err = view.AddVersionWithNodeLock(imageId, afileId, nodeId, parentNodeId, std::string(), item, false,
                                                false, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError UpdateParentPropertiesOnJobCommit(FSView& view, uint32_t imageId, uint32_t endTime,
                                            const std::vector<uint32_t>& archiveFileIds, char, bool, bool) {
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    VersionTable& versions = *view.GetVersionTable();
    DirectoryTable& directories = *view.GetDirectoryTable();
    const uint32_t afileId =
        archiveFileIds.empty() ? 0 : *std::min_element(archiveFileIds.begin(), archiveFileIds.end());

    std::set<uint32_t> pending;
    KeskError err = ParentsOfNewVersions(versions, imageId, pending);
    if (err.IsError()) return err.Push(IDX_HERE);

    std::set<uint32_t> visited;
    auto version = versions.NewCursor();
    version->ReadOnlyColumns({VersionTableCursor::kDeathImage});  // and the node, which the search orders by
    while (!pending.empty()) {
        const uint32_t nodeId = *pending.begin();
        pending.erase(pending.begin());
        if (nodeId == 0 || !visited.insert(nodeId).second) continue;
        DirectoryTableCursor* folder = directories.SearchByNodeId(nodeId, kCompareExact);
        if (!folder->IsOK()) {
            if (folder->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, directories, "read a folder");
            continue;  // a parent that is not a folder row: nothing above it to walk
        }
        const uint32_t parentNodeId = folder->GetParentId();
        bool failed = false;
        if (!HasLiveVersion(versions, *version, nodeId, failed)) {
            if (failed) return TableFailure(IDX_HERE, versions, "read a folder's versions");
            err = AddFolderVersion(view, nodeId, parentNodeId, imageId, endTime, afileId);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (parentNodeId != nodeId) pending.insert(parentNodeId);
    }
    return KeskError();
}

KeskError UpdateExtentVolAppSize(FSView& view, uint64_t size, const std::vector<uint32_t>& archiveFileIds) {
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    VersionTable& versions = *view.GetVersionTable();
    const std::set<uint32_t> afiles(archiveFileIds.begin(), archiveFileIds.end());
    auto cursor = versions.NewCursor();
    for (uint32_t afileId : afiles) {
        versions.Search(*cursor, VersionTable::kByAfile, {afileId}, kCompareExact);
        for (; cursor->IsOK(); (*cursor)++) {
            if (cursor->GetDeathImage() != 0 || (cursor->GetFlags() & VersionFlags::kContainer) == 0) continue;
            if (cursor->GetAppSize() == size) continue;
            cursor->SetAppSize(size);
            if (cursor->UpdateRecord() != 0) return TableFailure(IDX_HERE, versions, "set a volume's size");
        }
        if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read versions");
    }
    return KeskError();
}

KeskError ComputeExtentFolderSize(ExtentView& view, uint32_t imageId, uint64_t& size) {
    size = 0;
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    ExtentTable& extents = *view.GetExtentTable();
    CommonView* common = view.GetCommonView();
    ArchiveFileTable* afiles = common != nullptr && common->IsOpen() ? common->GetArchiveFileTable() : nullptr;

    // Descending by (extent id, order): the first row of each extent id is its newest.
    auto cursor = extents.NewCursor();
    extents.ScanOrder(*cursor, ExtentTable::kByExtentIdOrder, 1);
    bool haveExtent = false;
    uint32_t currentExtent = 0;
    for (; cursor->IsOK(); (*cursor)++) {
        if (haveExtent && cursor->GetExtentId() == currentExtent) continue;
        if (afiles != nullptr && imageId != 0xFFFFFFFFu) {
            ArchiveFileTableCursor* afile = afiles->SearchByAfileId(cursor->GetAfileId(), kCompareExact);
            // Rows of an archive file of a later image belong to a later job: its older row counts.
            if (afile->IsOK() && afile->GetImageId() > imageId) continue;
        }
        haveExtent = true;
        currentExtent = cursor->GetExtentId();
        size += cursor->GetSize();
    }
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, extents, "read extents");
    return KeskError();
}

KeskError MarkImageAsCataloged(CommonView& common, uint32_t imageId) {
    if (!common.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The common view is not open");
    ImageTable& images = *common.GetImageTable();
    ImageTableCursor* image = images.SearchByImageId(imageId, kCompareExact);
    if (!image->IsOK()) {
        if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, images, "read an image");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No image [%u] to mark as cataloged", imageId);
    }
    if ((image->GetFlags() & kImageFlagCommittedForCatalog) != 0) return KeskError();
    image->SetFlags(image->GetFlags() | kImageFlagCommittedForCatalog);
    if (image->UpdateRecord() != 0) return TableFailure(IDX_HERE, images, "mark an image as cataloged");
    return KeskError();
}

KeskError FlushAccelerators(DbView& view) {
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    return KeskError();
}

}  // namespace I2
