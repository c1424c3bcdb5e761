// The walk every road makes over the versions of a file-system view: the one loop of StagedWalk
// over the version stages a road stacks (VersionStages.h, WalkStages.h). The stack most read roads
// make, in this order:
//   QuitCheck (every thousand versions met), OnePlacePerNode, ValidVersion, MatchesCriteria,
//   TakePlace, QualifiedVersion
// so that a version takes its node's place once it is valid and passes the criteria, and a version
// the requester may not see still holds that place: an older version never stands in for one that
// is hidden. A road whose rule differs says so by its stack: qualification before the criteria
// with the places held (a restore: the newest valid version decides its item), qualification
// before TakePlace (an older version may take a hidden one's place), validity before the place (a
// road counting the invalid versions of nodes whose place is taken), no TakePlace (a road that
// takes places itself), a stage of its own.
//
// The order in which versions come is the road's: Walk takes them from a VersionTableIterator the
// road has set up (newest first, a forced full scan, kept rows), Offer one at a time from a road
// that reads its rows itself. The places are the road's, so that a road may keep them across calls
// (the buckets of a sort) or share them with a step of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "qualify/StagedWalk.h"
#include "qualify/VersionStages.h"

namespace I2 {

class ResultSet;
class VersionTableIterator;

uint64_t RowIdOf(const VersionTableCursor& version);

class VersionWalk : public StagedWalk<FSView, VersionTableCursor> {
public:
    VersionWalk(EvDebug& logger, std::initializer_list<VersionStage*> stages)
        : StagedWalk(logger, stages, "version", "Version") {}

    // Offers every version iterator yields of matched. REQUIRES: iterator is set up and unused.
    template <class Visit>
    KeskError Walk(FSView* view, VersionTableIterator& iterator, ResultSet* matched, Visit visit) {
        for (VersionTableCursor* version = First(iterator, matched, view); IsOK(version); version = Next(iterator)) {
            KeskError err = Offer(view, *version, visit);
            if (err.IsError()) return err;
        }
        return KeskError();
    }

    // Offers every version of view node by node, down the node ids, each node's newest first, to
    // the stages and each admitted one to visit. 1001 when the table cannot be read to its end.
    KeskError WalkByNode(FSView* view, const std::function<KeskError(VersionTableCursor&)>& visit);

private:
    // Where the iterator's first and next versions are had without including it here.
    static VersionTableCursor* First(VersionTableIterator& iterator, ResultSet* matched, FSView* view);
    static VersionTableCursor* Next(VersionTableIterator& iterator);
    static bool IsOK(const VersionTableCursor* version);
};

}  // namespace I2
