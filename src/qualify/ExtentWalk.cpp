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

}  // namespace I2
