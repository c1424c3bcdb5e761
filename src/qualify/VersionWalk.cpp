/*
 * Feeds versions to the stacked stages, either from a scan of the whole version table or from an
 * iterator the road has set up.
 */
#include "qualify/VersionWalk.h"

#include <memory>

#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/VersionTableIterator.h"

namespace I2 {

uint64_t RowIdOf(const VersionTableCursor& version) { return version.GetVersionId(); }

KeskError VersionWalk::WalkByNode(FSView* view, const std::function<KeskError(VersionTableCursor&)>& visit) {
    VersionTable* versions = view->GetVersionTable();
    // A cursor of the walk's own: a visitor may search the table with the table's.
    std::unique_ptr<VersionTableCursor> version = versions->NewCursor();
    versions->ScanOrder(*version, VersionTable::kByNodeOrderBy, 1);
    // The cursor is freed on return, so visit must not keep a reference to the version it is
    // given.
    return OfferToTheEnd(view, *version, visit, "Version table");
}

VersionTableCursor* VersionWalk::First(VersionTableIterator& iterator, ResultSet* matched, FSView* view) {
    return iterator.First(matched, view->GetVersionTable());
}

VersionTableCursor* VersionWalk::Next(VersionTableIterator& iterator) { return iterator.Next(); }

// A null cursor ends the loop of Walk without an error, just as one that is not OK does.
bool VersionWalk::IsOK(const VersionTableCursor* version) { return version != nullptr && version->IsOK(); }

}  // namespace I2
