// The commit state of a backup job's image as the common view's image record keeps it: bits of the
// image's flags, set by the job commit and read by playback and browse.
#pragma once

#include <cstdint>

namespace I2 {

// The job's image is committed: its logs are refused from then on.
constexpr uint32_t kImageFlagCommitted = 0x1;
// The image is also committed for catalog (a delayed-catalog image whose catalog logs have played).
constexpr uint32_t kImageFlagCommittedForCatalog = 0x2;

}  // namespace I2
