/*
 * Decides whether a file version or an extent has a usable location, and whether a version counts
 * as deleted, against archive files or images given as bitmaps. Version questions are passed on to
 * the FSView, and a null view yields false, or 0 for the latest version. Extent and deletion
 * questions are settled here from the cursor and the bitmap. Nothing is kept between calls.
 */
#include "browse/VersionLocations.h"

#include "base/BitMappedValue.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"

namespace I2 {

bool VersionLocations::HasValidLocation(FSView* view, const VersionTableCursor& version,
                                        const LocationFilters& filters) {
    return view != nullptr &&
           view->HasValidLocation(version, filters.validAfiles, filters.acceptFailed, filters.acceptAged);
}

bool VersionLocations::HasValidLocationRecord(FSView* view, const VersionTableCursor& version,
                                              const LocationFilters& filters) {
    return view != nullptr &&
           view->HasValidLocationRecord(version, filters.validAfiles, filters.acceptFailed, filters.acceptAged);
}

bool VersionLocations::AreAllValidLocationsInFilter(FSView* view, const VersionTableCursor& version,
                                                    const Utils::BitMappedValue* afiles) {
    return view != nullptr && view->AreAllValidLocationsInFilter(version, afiles);
}

bool VersionLocations::IsDeletedVersion(const VersionTableCursor& version, const Utils::BitMappedValue* images) {
    // A death image of 0 means not deleted, whatever the filter. With death image 7, images {5, 6}
    // give false, while {7} or a null bitmap gives true.
    uint32_t death = version.GetDeathImage();
    if (death == 0) return false;
    return images == nullptr || images->isIdSet(death);
}

namespace {

template <class ExtentCursor>
bool ExtentInAfiles(const ExtentCursor& extent, const Utils::BitMappedValue* afiles) {
    // Tested before the id is read, so a cursor without a good row fails even when a null bitmap
    // would admit every archive file.
    if (!extent.IsOK()) return false;
    return afiles == nullptr || afiles->isIdSet(extent.GetAfileId());
}

}  // namespace

bool VersionLocations::HasValidLocation(const ExtentTableCursor& extent, const Utils::BitMappedValue* afiles) {
    return ExtentInAfiles(extent, afiles);
}

bool VersionLocations::HasValidLocation(const FSExtentTableCursor& extent, const Utils::BitMappedValue* afiles) {
    return ExtentInAfiles(extent, afiles);
}

uint64_t VersionLocations::GetLatestVersion(FSView* view, uint32_t node, uint64_t timeBound) {
    return view == nullptr ? 0 : view->GetLatestVersion(node, timeBound);
}

}  // namespace I2
