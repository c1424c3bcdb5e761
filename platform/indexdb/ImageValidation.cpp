/*
 * Looks up and updates image and archive-file rows through the table cursors of the caller's view.
 * The two lookups only read; the marking runs in a transaction unit on the view's shared store.
 * Failures return as KeskError values, except in the committed-image lookup, which answers 0 for a
 * failed search too.
 */
#include "indexdb/ImageValidation.h"

#include <algorithm>

#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

uint32_t GetCommittedImageId(CommonView& common, uint64_t jobId, uint32_t orbinNumber) {
    // Type 0 with a next-up compare lands on the job's lowest type, so the walk meets its images
    // of every type from there.
    ImageTableCursor* image = common.GetImageTable()->SearchByJobOrbinNumberType(jobId, orbinNumber, 0, kCompareNextUp);
    for (; image != nullptr && image->IsOK() && image->GetJobId() == jobId && image->GetOrbinNumber() == orbinNumber;
         ++(*image)) {
        if ((image->GetFlags() & kImageFlagCommitted) != 0) return image->GetImageId();
    }
    return 0;
}

KeskError MarkExtentValidationFailedForImage(CommonView& common, uint32_t imageId) {
    // Inside a transaction already open this nests as a savepoint, so the mark lasts only if the
    // outer one commits. Each early return below rolls the unit back.
    IndexTransaction unit(common.GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    ImageTable& images = *common.GetImageTable();
    ImageTableCursor* image = images.SearchByImageId(imageId, kCompareExact);
    if (image == nullptr || !image->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No image [%u] to mark", imageId);
    // OR keeps the other bits, so a committed image is still found as committed.
    image->SetFlags(image->GetFlags() | kImageFlagExtentValidationFailed);
    if (image->UpdateRecord() != 0) return TableFailure(IDX_HERE, images, "mark an image failed in extent validation");
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError GetAfileFilterFromValidAfiles(CommonView& common, uint32_t /*imageId*/, uint32_t orbinNumber,
                                        const std::vector<uint64_t>& afileNumbers, Utils::BitMappedValue& validAfiles) {
    ArchiveFileTable& afiles = *common.GetArchiveFileTable();
    std::vector<uint32_t> ids;
    for (const uint64_t number : afileNumbers) {
        ArchiveFileTableCursor* afile = afiles.SearchByAfileOrbin(number, orbinNumber, kCompareExact);
        // A null cursor fails the whole call, while one that is not OK only skips its number.
        if (afile == nullptr) return TableFailure(IDX_HERE, afiles, "find an archive file to validate");
        if (!afile->IsOK() || (afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0) continue;
        ids.push_back(afile->GetAfileId());
    }
    const uint32_t highest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
    // Bits are indexed by id, hence the one extra: ids 3 and 9 with a maximum of 7 give size 10.
    // The 64-bit maximum keeps the addition from wrapping at the top 32-bit id.
    validAfiles.reset(std::max<uint64_t>(highest, common.GetMaxAFile()) + 1);
    for (const uint32_t id : ids) validAfiles.setId(id);
    return KeskError();
}

}  // namespace I2
