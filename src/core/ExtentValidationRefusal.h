// The refusal a file-system index gives a block-level extent validation and an extent-bitmap
// request: this platform does not validate the extents of file systems. It carries the number of a
// failed extent validation (1014), which requesters know, but it says nothing of the extents
// themselves. So the data validation answers it and leaves the job's image as it is, where a
// validation that found extents missing marks the image failed and every later read of the job is
// refused: marking it here would hide a sound backup from every read.
#pragma once

#include "base/KeskError.h"

namespace I2 {

// The error number of an extent validation that failed, the refusal's among them.
constexpr int kExtentsFailedValidation = 1014;

KeskError BlockLevelValidationRefusal(const FXCodeLocation& location);
// Whether err is that refusal, whatever locations were added on its way.
bool IsBlockLevelValidationRefusal(const KeskError& err);

}  // namespace I2
