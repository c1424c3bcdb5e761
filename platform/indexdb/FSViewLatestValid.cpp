// FSView: the newest valid version of a node, by its locations and, in the second form, by its
// flags as well.
#include "indexdb/FSView.h"

namespace I2 {

namespace {

// A version marked erased, failed or pseudo is refused by its first flag word, and one marked fake
// by its index flags; a single such bit is enough.
bool IsRejectedByFlags(const VersionTableCursor& version) {
    using namespace VersionFlags;
    if ((version.GetFlags() & (kErased | kFailed | kPseudo)) != 0) return true;
    return (version.GetIdxFlags() & kIdxFake) != 0;
}

// On true the cursor stands on the version found, ready for the caller to read.
bool FindLatestValidVersion(FSView& view, uint32_t node, uint64_t timeBound, const Utils::BitMappedValue* validAfiles,
                            bool acceptFailed, bool acceptAged, bool checkFlags, VersionTableCursor& cursor) {
    // The walk starts at the bound and goes towards older versions: with versions at times 10, 20
    // and 30 and a bound of 25, it tries 20, then 10. The search may land on another node's row,
    // so the loop checks the node.
    view.GetVersionTable()->Search(cursor, VersionTable::kByNodeOrderBy, {node, timeBound}, kCompareNextDown);
    for (; cursor.IsOK() && cursor.GetNodeId() == node; ++cursor) {
        // The flags are in the row already read, so testing them first spares a location lookup.
        if (checkFlags && IsRejectedByFlags(cursor)) continue;
        if (view.HasValidLocation(cursor, validAfiles, acceptFailed, acceptAged)) return true;
    }
    // Without this the cursor could be left on a refused version or on another node's row.
    cursor.Reset();
    return false;
}

}  // namespace

bool FSView::GetLatestValidVersion(uint32_t node, uint64_t timeBound, const Utils::BitMappedValue* validAfiles,
                                   bool acceptFailed, bool acceptAged, VersionTableCursor& cursor) {
    return FindLatestValidVersion(*this, node, timeBound, validAfiles, acceptFailed, acceptAged, false, cursor);
}

bool FSView::GetLatestValidVersionWithValidFlags(uint32_t node, uint64_t timeBound,
                                                 const Utils::BitMappedValue* validAfiles, bool acceptFailed,
                                                 bool acceptAged, VersionTableCursor& cursor) {
    return FindLatestValidVersion(*this, node, timeBound, validAfiles, acceptFailed, acceptAged, true, cursor);
}

}  // namespace I2
