/*
 * Answers location questions about a version by passing the request's filters on to the view, and
 * about an extent by testing its archive file id against a bitmap. A null view holds nothing: the
 * yes-or-no questions give false and the latest version is 0, while the stub lookup reports an
 * error. That lookup is the one operation here with several steps, trying the stub's recorded
 * location before the version its data GUID names.
 */
#include "qualify/VersionLocations.h"

#include <memory>
#include <string>

#include "base/BitMappedValue.h"
#include "core/BinGuidStr.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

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

// A death image of 0 means no image deleted the version, so it is tested before the bitmap. With
// death image 7 and a bitmap holding only 5 and 6, the version still counts as not deleted for
// this request.
bool VersionLocations::IsDeletedVersion(const VersionTableCursor& version, const Utils::BitMappedValue* images) {
    uint32_t death = version.GetDeathImage();
    if (death == 0) return false;
    return images == nullptr || images->isIdSet(death);
}

namespace {

template <class ExtentCursor>
bool ExtentInAfiles(const ExtentCursor& extent, const Utils::BitMappedValue* afiles) {
    // The row test comes first, so a cursor without a row is refused even when a null bitmap would
    // admit any archive file.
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

// The cursor out serves both as the search cursor and as the result, so callers must test its IsOK
// as well as the returned error: success alone does not mean that data was found.
KeskError VersionLocations::GetDataLocationForStub(FSView* view, uint64_t stubVersionId, VersionTableCursor& out,
                                                   AfileFilter& afiles) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    VersionTable* versions = view->GetVersionTable();
    versions->Search(out, VersionTable::kById, {stubVersionId}, kCompareExact);
    if (!out.IsOK()) return KeskError();
    uint32_t afileId = 0;
    uint64_t offset = 0;
    if (view->FindValidLocationRecord(out, &afiles.validAfiles, afileId, offset)) {
        out.SetAfileId(afileId);
        out.SetOffset(offset);
        // Only the stub marks are cleared; the other flags of the version stay as they were read.
        out.SetFlags(out.GetFlags() & ~VersionFlags::kStubMarks);
        return KeskError();
    }
    StubTable* stubs = view->GetStubTable();
    std::unique_ptr<StubTableCursor> stub = stubs->NewCursor();
    stubs->Search(*stub, StubTable::kByVersion, {stubVersionId}, kCompareExact);
    // Only a GUID of the full binary size is searched for; an empty or shorter one falls through
    // to the reset.
    if (stub->IsOK() && stub->GetDataGuid().size() == BinGuidStr_t::kSize) {
        const std::string& dataGuid = stub->GetDataGuid();
        // This moves out off the stub's row and onto the data version, whose own archive file and
        // flags are then left untouched.
        versions->SearchByVersionGuid(out, dataGuid);
        if (view->isDataVersionSuitableForStubbing(out) &&
            view->HasValidLocation(out, &afiles.validAfiles, false, false)) {
            return KeskError();
        }
    }
    // By now out may stand on the stub or on a data version that was refused. Without the reset
    // the caller would take that row for the data's location.
    out.Reset();
    return KeskError();
}

}  // namespace I2
