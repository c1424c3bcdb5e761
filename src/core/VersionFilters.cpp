#include "core/VersionFilters.h"

namespace I2 {

void AfileFilter::reset() {
    validAfiles.reset(0);
    snapAfileInfos.clear();
    imageAfiles.clear();
    value1 = 0.0f;
    value2 = 0.0f;
}

void ImageFilter::reset() {
    validImages.reset(0);
    validImages2.reset(0);
    validImages3.reset(0);
    imageGuids.clear();
    jobs.clear();
}

void VersionFilters_t::reset() {
    // Every member back to its default, and the filters empty as after their own reset().
    const bool keptFailedLocations = failedLocations;
    *this = VersionFilters_t(false);
    failedLocations = keptFailedLocations;
}

}  // namespace I2
