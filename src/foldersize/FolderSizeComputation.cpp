/*
 * Gathers the small reads and decisions that folder-size work is built on, keeping no state
 * between calls. Archive file ids and version lookups are delegated to the view passed in, while
 * three column masks built on one shared set limit what a cursor fetches. A caller narrows its
 * cursor first, then searches, and can pass each version it lands on to the size rule.
 */
#include "foldersize/FolderSizeComputation.h"

#include <memory>

#include "base/ConfigLoader.h"
#include "base/Periods.h"
#include "core/ConfigKeys.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

// The one is 64 bits wide so that columns from 31 up shift correctly; column must lie in 0 to 63.
constexpr uint64_t Bit(int column) { return uint64_t{1} << column; }

// What the folder-size roads read of a version (ReadFolderSizeColumns).
constexpr uint64_t kFolderSizeColumns =
    Bit(VersionTableCursor::kId) | Bit(VersionTableCursor::kNode) | Bit(VersionTableCursor::kParent) |
    Bit(VersionTableCursor::kAfile) | Bit(VersionTableCursor::kAppSize) | Bit(VersionTableCursor::kFlags) |
    Bit(VersionTableCursor::kIdxFlags) | Bit(VersionTableCursor::kBirthImage) | Bit(VersionTableCursor::kDeathImage);

}  // namespace

KeskError GetLatestCycleAfileIds(CommonView* commonView, std::set<unsigned int>& afileIds, unsigned int imageId) {
    if (commonView == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::set<uint32_t> ids;
    KeskError err = commonView->GetLatestCycleAfileId(imageId, ids, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Merged only after success, so a failed read leaves afileIds as it was; ids already there
    // stay.
    afileIds.insert(ids.begin(), ids.end());
    return KeskError();
}

bool GetLatestValidVersion(FSView* view, uint32_t node, uint64_t timeBound, const Utils::BitMappedValue* validAfiles,
                           VersionTableCursor& cursor) {
    return view != nullptr && view->GetLatestValidVersion(node, timeBound, validAfiles, false, false, cursor);
}

// CountedFolderSize reads flags, death image and size from such a cursor, so the mask must keep
// those columns.
void ReadFolderSizeColumns(VersionTableCursor& cursor) { cursor.ReadOnlyColumnMask(kFolderSizeColumns); }

void ReadFolderSizeColumnsInNodeOrder(VersionTableCursor& cursor) {
    cursor.ReadOnlyColumnMask(kFolderSizeColumns | Bit(VersionTableCursor::kOrderBy));
}

void ReadFolderSizeColumnsToWrite(VersionTableCursor& cursor) {
    cursor.ReadOnlyColumnMask(kFolderSizeColumns | Bit(VersionTableCursor::kGuid));
}

uint64_t CountedFolderSize(const VersionTableCursor& version, uint32_t notYetEnded) {
    const uint32_t flags = version.GetFlags();
    if ((flags & VersionFlags::kFolder) != 0) return 0;
    const uint32_t death = version.GetDeathImage();
    // With notYetEnded 7, a version ended by 7 still counts and one ended by 5 adds 0; with the
    // default 0, any end excludes it.
    if (death != 0 && death != notYetEnded) return 0;
    if ((flags & VersionFlags::kNotCounted) != 0 && (flags & VersionFlags::kCountedAnyway) == 0) return 0;
    return version.GetAppSize();
}

bool IsFullSizeComputationDue(const Indexing::DbProps& props, time_t now, int& days) {
    days = 0;
    // An unset key leaves 0 days: every commit later than the stored time is due.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_RUN_FULL_SIZE_COMPUTATION_DAYS, "", days);
    const int64_t last = props.get(Indexing::DbProps::kLastFullSizeComputationTime);
    // Widening days before multiplying avoids 32-bit overflow. An exact match is not yet due: with
    // last 1000 and days 0, 1000 gives false and 1001 true.
    return static_cast<int64_t>(now) > last + static_cast<int64_t>(days) * kSecondsPerDay;
}

}  // namespace I2
