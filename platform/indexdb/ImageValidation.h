// What a data validation reads and leaves on the common view's images: the committed image of a
// job, the archive files a validation may read, and the mark of an image whose extents failed.
// Operations on the caller's open common view; its thread rules apply (one thread at a time).
#pragma once

#include <cstdint>
#include <vector>

#include "base/BitMappedValue.h"
#include "base/KeskError.h"

namespace I2 {

class CommonView;

// Image row, state: a job that was hard-committed; a second hard commit leaves it as it is.
constexpr uint32_t kImageStateHardCommitted = 4;
// Image row, flag word: the job's extents failed a data validation; its data cannot be relied on,
// and the committed check of the job answers 1014 from then on.
constexpr uint32_t kImageFlagExtentValidationFailed = 0x40;

// The first committed image of the job, of any backup type; 0 when it has none.
uint32_t GetCommittedImageId(CommonView& common, uint64_t jobId, uint32_t orbinNumber);

// Marks the image failed in extent validation, in one transaction; 2 when there is no such image.
// REQUIRES: the view is open for writing.
KeskError MarkExtentValidationFailedForImage(CommonView& common, uint32_t imageId);

// The archive-file filter of a data validation of imageId: the ids of the archive files of
// orbinNumber among afileNumbers that the index knows and that did not fail, in a bitmap sized past
// the highest archive-file id. Numbers the index does not know are passed over.
KeskError GetAfileFilterFromValidAfiles(CommonView& common, uint32_t imageId, uint32_t orbinNumber,
                                        const std::vector<uint64_t>& afileNumbers, Utils::BitMappedValue& validAfiles);

}  // namespace I2
