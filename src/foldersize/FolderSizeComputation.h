// What the commit steps and the read roads share about folder sizes besides the IdxFSApp
// operations: the archive files of the latest backup cycle, the newest valid version of a node,
// and whether a full folder-size computation is due (RUN_FULL_SIZE_COMPUTATION_DAYS).
//
// Stateless; views are borrowed. Thread rules: those of the views.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace Utils {
class BitMappedValue;
}
class CommonView;
class FSView;
class VersionTableCursor;

// The archive files of the latest backup cycle up to imageId (0: the newest cycle), added to afileIds.
// REQUIRES: commonView is open.
KeskError GetLatestCycleAfileIds(CommonView* commonView, std::set<unsigned int>& afileIds, unsigned int imageId);

// Positions cursor (of view's version table) on the newest version of node whose order-by is not
// after timeBound and that has a usable location in validAfiles (null or an unsized bitmap: any
// archive file). Returns whether one was found; cursor is left not OK otherwise.
bool GetLatestValidVersion(FSView* view, uint32_t node, uint64_t timeBound, const Utils::BitMappedValue* validAfiles,
                           VersionTableCursor& cursor);

// Narrows cursor's next searches to the columns the folder-size roads read of a version: its
// validity (flags, index flags, archive file), what it adds (size, end) and where it links
// (node, parent), with its id and birth. They walk many versions and need none of the others.
// REQUIRES: nothing is written through cursor (see ReadFolderSizeColumnsToWrite).
void ReadFolderSizeColumns(VersionTableCursor& cursor);

// The same, with the version's place in its node's order (newest first): for a walk that merges
// versions it holds already with those it reads, in the order a read of the node meets them.
void ReadFolderSizeColumnsInNodeOrder(VersionTableCursor& cursor);

// The same, with the GUID a change of the version's size rewrites where the table derives it from
// the size: for a cursor that writes sizes. A scan that only reads leaves it out, and with it the
// columns it derives from, which cost a sixth of each step of a full computation's scan.
void ReadFolderSizeColumnsToWrite(VersionTableCursor& cursor);

// The size a version counted by the full folder-size computation adds to its parent folder: 0 for
// a folder, a version some image has ended, or one not counted (unless counted anyway). An end by
// notYetEnded is taken as not having happened (the view as it was before that job).
uint64_t CountedFolderSize(const VersionTableCursor& version, uint32_t notYetEnded = 0);

// Whether a job commit at now must run the full folder-size computation: now is strictly later
// than the properties' last full computation time plus RUN_FULL_SIZE_COMPUTATION_DAYS days (0 when
// the key is unset). days receives the key's value.
bool IsFullSizeComputationDue(const Indexing::DbProps& props, time_t now, int& days);

}  // namespace I2
