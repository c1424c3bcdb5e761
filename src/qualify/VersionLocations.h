// What the version tests of a request ask of a file-system view about one version row, in the
// request's terms (its location filters): whether it has a data location the request may use,
// whether it counts as deleted, and the newest version of a node up to a time. The view answers
// the location questions (FSView::HasValidLocation and its neighbours).
//
// None of these moves the caller's cursor: they search other tables or use cursors of their own.
// Stateless; views are borrowed. Thread rules: those of the view.
#pragma once

#include <cstdint>

#include "base/KeskError.h"

namespace I2 {

namespace Utils {
class BitMappedValue;
}
class ExtentTableCursor;
class FSExtentTableCursor;
class FSView;
class VersionTableCursor;
struct AfileFilter;
struct LocationFilters;

class VersionLocations {
public:
    // Some location of the version lies in the filters' archive files (null: any) and its archive
    // file is not failed (unless failed ones are accepted) nor aged (unless aged ones are accepted).
    // A location whose archive file is unknown to the common view does not count.
    static bool HasValidLocation(FSView* view, const VersionTableCursor& version, const LocationFilters& filters);
    // As HasValidLocation, over the data locations recorded for the version in the location table
    // only (a stub's data location), not its own archive file.
    static bool HasValidLocationRecord(FSView* view, const VersionTableCursor& version,
                                       const LocationFilters& filters);
    // Every location whose archive file is usable lies in afiles; false when there is none.
    static bool AreAllValidLocationsInFilter(FSView* view, const VersionTableCursor& version,
                                             const Utils::BitMappedValue* afiles);
    // The version was deleted by an image the request may see (its death image is in images; null:
    // any image).
    static bool IsDeletedVersion(const VersionTableCursor& version, const Utils::BitMappedValue* images);
    // The extent's archive file lies in afiles (null: any).
    static bool HasValidLocation(const ExtentTableCursor& extent, const Utils::BitMappedValue* afiles);
    // The file-system extent's archive file lies in afiles (null: any).
    static bool HasValidLocation(const FSExtentTableCursor& extent, const Utils::BitMappedValue* afiles);
    // The id of the newest version of node whose order-by is not after timeBound; 0 when none.
    static uint64_t GetLatestVersion(FSView* view, uint32_t node, uint64_t timeBound);
    // Where the data of a stub lies among the valid archive files of afiles, on out: the stub's own
    // version pointed at a data location recorded for it (its stub marks cleared in the copy, as
    // it then stands for the data), or else the version of this view with the stub's data GUID
    // when that one is fit to give a stub's data and has a valid location. out is not OK when
    // neither is found (or the stub's version is gone); that is no error.
    static KeskError GetDataLocationForStub(FSView* view, uint64_t stubVersionId, VersionTableCursor& out,
                                            AfileFilter& afiles);
};

}  // namespace I2
