#include "browse/VersionLocations.h"

#include <vector>

#include "base/BitMappedValue.h"
#include "browse/ValidityComputation.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

enum class AfileState { kUnknown, kUsable, kFailed, kAged };

AfileState StateOfAfile(FSView* view, uint32_t afileId) {
    CommonView* common = view->GetCommonView();
    if (common == nullptr) return AfileState::kUsable;  // no common view to consult: the id alone decides
    // A cursor of its own: the caller may be walking the archive-file table with the table's cursor.
    ArchiveFileTable* table = common->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->Search(*afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
    if (!afile->IsOK()) return AfileState::kUnknown;
    if ((afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0) return AfileState::kFailed;
    if ((afile->GetFlags() & kAfileFlagAged) != 0) return AfileState::kAged;
    return AfileState::kUsable;
}

// The archive files of the version's locations: its own, then those of the location table.
std::vector<uint32_t> LocationAfiles(FSView* view, const VersionTableCursor& version) {
    std::vector<uint32_t> afiles{version.GetAfileId()};
    LocationTable* table = view->GetLocationTable();
    std::unique_ptr<LocationTableCursor> location = table->NewCursor();
    table->Search(*location, 0, {version.GetVersionId()}, kCompareFirstPart);
    for (; location->IsOK() && location->GetVersionId() == version.GetVersionId(); ++*location) {
        afiles.push_back(location->GetAfileId());
    }
    return afiles;
}

bool LocationAccepted(FSView* view, uint32_t afileId, const LocationFilters& filters) {
    if (filters.validAfiles != nullptr && !filters.validAfiles->isIdSet(afileId)) return false;
    switch (StateOfAfile(view, afileId)) {
        case AfileState::kUsable: return true;
        case AfileState::kFailed: return filters.acceptFailed;
        case AfileState::kAged: return filters.acceptAged;
        case AfileState::kUnknown: return false;
    }
    return false;
}

}  // namespace

bool VersionLocations::HasValidLocation(FSView* view, const VersionTableCursor& version,
                                        const LocationFilters& filters) {
    if (view == nullptr || !version.IsOK()) return false;
    for (uint32_t afileId : LocationAfiles(view, version)) {
        if (LocationAccepted(view, afileId, filters)) return true;
    }
    return false;
}

bool VersionLocations::AreAllValidLocationsInFilter(FSView* view, const VersionTableCursor& version,
                                                    const Utils::BitMappedValue* afiles) {
    if (view == nullptr || !version.IsOK()) return false;
    bool any = false;
    for (uint32_t afileId : LocationAfiles(view, version)) {
        if (StateOfAfile(view, afileId) != AfileState::kUsable) continue;
        any = true;
        if (afiles != nullptr && !afiles->isIdSet(afileId)) return false;
    }
    return any;
}

bool VersionLocations::IsDeletedVersion(const VersionTableCursor& version, const Utils::BitMappedValue* images) {
    uint32_t death = version.GetDeathImage();
    if (death == 0) return false;
    return images == nullptr || images->isIdSet(death);
}

bool VersionLocations::HasValidLocation(const ExtentTableCursor& extent, const Utils::BitMappedValue* afiles) {
    if (!extent.IsOK()) return false;
    return afiles == nullptr || afiles->isIdSet(extent.GetAfileId());
}

uint64_t VersionLocations::GetLatestVersion(FSView* view, uint32_t node, uint64_t timeBound) {
    if (view == nullptr || node == 0) return 0;
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> cursor = table->NewCursor();
    table->Search(*cursor, VersionTable::kByNodeOrderBy, {node, timeBound}, kCompareNextDown);
    if (!cursor->IsOK() || cursor->GetNodeId() != node) return 0;
    return cursor->GetVersionId();
}

}  // namespace I2
