// CommonView: the archive files of the latest backup cycle.
#include <map>

#include "indexdb/CommonView.h"

namespace I2 {

// Collects archive file ids in two scans: the images up to the bound give each application GUID
// its cycle start, then each archive file is tested against the start of its image's GUID. Ids are
// added to what afileIds already holds, and those added before a failed read stay there.
KeskError CommonView::GetLatestCycleAfileId(uint32_t imageId, std::set<uint32_t>& afileIds, bool includeAged) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Common view is not open");
    // Image 0 sets no bound, so every image is read.
    const uint32_t bound = imageId == 0 ? UINT32_MAX : imageId;

    // Per application GUID, the newest full image not after the bound starts its cycle.
    std::map<uint32_t, std::string> guidOfImage;
    std::map<std::string, uint32_t> cycleStart;
    std::unique_ptr<ImageTableCursor> image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK() && image->GetImageId() <= bound; ++*image) {
        const std::string& guid = image->GetAppGuid();
        guidOfImage[image->GetImageId()] = guid;
        // A GUID with no full image yet keeps start 0, so none of its files is dropped as too old.
        uint32_t& start = cycleStart[guid];
        // Ids ascend, so a later full image overwrites an earlier one: with fulls 3 and 7, bound 8
        // gives 7 and bound 6 gives 3.
        if ((image->GetType() & kBackupTypeFullMask) != 0) start = image->GetImageId();
    }
    if (image->GetErrorCode() != 0 && image->GetErrorCode() != kCursorScanComplete) {
        return TableFailure(IDX_HERE, m_images, "read the images");
    }

    std::unique_ptr<ArchiveFileTableCursor> afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        auto owner = guidOfImage.find(afile->GetImageId());
        if (owner == guidOfImage.end()) continue;  // an image after the bound, or none
        if (afile->GetImageId() < cycleStart[owner->second]) continue;
        if ((afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0) continue;
        if (!includeAged && (afile->GetFlags() & kAfileFlagAged) != 0) continue;
        afileIds.insert(afile->GetAfileId());
    }
    // The loop also ends on a read error, which must not pass for a complete list.
    if (afile->GetErrorCode() != 0 && afile->GetErrorCode() != kCursorScanComplete) {
        return TableFailure(IDX_HERE, m_afiles, "read the archive files");
    }
    return KeskError();
}

}  // namespace I2
