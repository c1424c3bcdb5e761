#include "qualify/VersionWalk.h"

#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/VersionTableIterator.h"

namespace I2 {

uint64_t RowIdOf(const VersionTableCursor& version) { return version.GetVersionId(); }

VersionTableCursor* VersionWalk::First(VersionTableIterator& iterator, ResultSet* matched, FSView* view) {
    return iterator.First(matched, view->GetVersionTable());
}

VersionTableCursor* VersionWalk::Next(VersionTableIterator& iterator) { return iterator.Next(); }

bool VersionWalk::IsOK(const VersionTableCursor* version) { return version != nullptr && version->IsOK(); }

}  // namespace I2
