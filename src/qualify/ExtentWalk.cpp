/*
 * Positions a cursor on the extent table by id or by row and lets the staged loop of the base
 * class offer each row to the stages and then to the visitor. The three walks differ in where they
 * start, in which order they read and in what ends them. Stages that deal with duplicate copies
 * share one ExtentPlaces, which outlasts a single walk if its owner keeps it.
 */
#include "qualify/ExtentWalk.h"

#include <memory>

#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionRules.h"

namespace I2 {

uint64_t RowIdOf(const ExtentTableCursor& extent) { return extent.GetId(); }

WalkVerdict ExtentValidity::Test(ExtentView* view, ExtentTableCursor& extent, WalkFate&) {
    return m_rules.IsValidVersion(view, extent, m_filters) ? WalkVerdict::kPass : WalkVerdict::kInvalid;
}

WalkVerdict OnePlacePerExtentId::Test(ExtentView*, ExtentTableCursor& extent, WalkFate&) {
    // This only looks and takes nothing, so a copy refused by a later stage leaves its id free for
    // the next copy.
    return m_places.IsFree(extent.GetExtentId()) ? WalkVerdict::kPass : WalkVerdict::kPassedOver;
}

WalkVerdict TakeExtentPlace::Test(ExtentView*, ExtentTableCursor& extent, WalkFate&) {
    m_places.Take(extent.GetExtentId());
    return WalkVerdict::kPass;
}

KeskError ExtentWalk::Walk(ExtentView* view, const std::function<KeskError(ExtentTableCursor&)>& visit) {
    ExtentTable* extents = view->GetExtentTable();
    // A cursor of the walk's own: a visitor may search the table with the table's.
    std::unique_ptr<ExtentTableCursor> extent = extents->NewCursor();
    extents->ScanOrder(*extent, ExtentTable::kByExtentIdOrder, 0);
    return OfferToTheEnd(view, *extent, visit, "extent Table");
}

KeskError ExtentWalk::WalkFrom(ExtentView* view, uint32_t firstExtentId, const std::function<bool()>& enough,
                               const std::function<KeskError(ExtentTableCursor&)>& visit) {
    ExtentTable* extents = view->GetExtentTable();
    std::unique_ptr<ExtentTableCursor> extent = extents->NewCursor();
    // The zero is the lowest second key part, so the search lands before every copy of the id.
    // With firstExtentId 7 and rows only for 5 and 9, the walk starts at 9.
    extents->Search(*extent, ExtentTable::kByExtentIdOrder, {firstExtentId, uint64_t{0}}, kCompareNextUp);
    return OfferUntil(view, *extent, visit, enough, "extent Table");
}

KeskError ExtentWalk::WalkRowsFrom(ExtentView* view, uint64_t firstRowId,
                                   const std::function<KeskError(ExtentTableCursor&)>& visit) {
    ExtentTable* extents = view->GetExtentTable();
    std::unique_ptr<ExtentTableCursor> extent = extents->NewCursor();
    if (firstRowId == 0) {
        extents->ScanOrder(*extent, ExtentTable::kById, 0);
    } else {
        extents->Search(*extent, ExtentTable::kById, {firstRowId}, kCompareNextUp);
        // A next-up search may settle on a higher row when the wanted one is gone, for example on
        // 41 when 40 was asked for. Going on from there would hide the gap from the caller, so the
        // row id must match exactly.
        if (!extent->IsOK() || extent->GetId() != firstRowId) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find extent row [%llu], ctree error [%d]",
                                           static_cast<unsigned long long>(firstRowId), extent->GetCTreeErrorCode());
        }
    }
    return OfferToTheEnd(view, *extent, visit, "extent Table");
}

}  // namespace I2
