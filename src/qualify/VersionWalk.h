// The walk every read road makes over the versions it has matched. Each version met is tested in
// one order: its node still has a place (one version per node, or as many as the road asks), the
// version filters hold it valid (IsValidVersion), the query's row criteria pass it
// (PassesQueryFilters), and the requester may see it (IsVersionQualified: the display options and
// the one access rule of the operation, RequesterAccess). A version that passes takes its node's
// place and is handed to the road's visitor; the job's quit flag is looked at every thousand
// versions met, so that a walk that admits nothing still stops when asked. A version the requester
// may not see still holds its node's place when it passes the criteria: an older version never
// stands in for one that is hidden.
//
// Where a road differs from this, it says so by name through VersionWalkOptions (what a hidden
// version does to its node's place, when the quit flag is looked at, a forced full scan, a further
// test before a place is taken, the first version of each node passed over). The order in which
// versions come is the road's: Walk takes them from a VersionTableIterator the road has set up
// (newest first, a forced full scan, kept rows), Offer one at a time from a road that reads its
// rows itself.
//
// A walk borrows the application, the logger, the version filters, the places and whatever its
// options point to; all must outlive it. The places are the road's, so that a road may keep them
// across calls (the buckets of a sort) or share them with a step of its own. A walk belongs to one
// operation on one thread and is never shared; nothing here locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/KeskError.h"
#include "indexdb/NVersionFilter.h"

class EvDebug;
namespace databrowse {
class FilteredBrowseCriteriaValue;
}

namespace I2 {

class FSView;
class IdxFSApp;
class RequesterAccess;
class ResultSet;
class VersionTableCursor;
class VersionTableIterator;
struct VersionFilters_t;

struct VersionWalkOptions {
    // The query's row criteria; null: none are asked. Given (even empty), every version that comes
    // this far is put to the application's PassesQueryFilters.
    std::vector<databrowse::FilteredBrowseCriteriaValue>* criteria = nullptr;
    // The requester's access rule; null: versions are not qualified (a computation no requester
    // sees, such as the folder sizes).
    RequesterAccess* access = nullptr;

    // What a valid version that qualification refuses does to its node's place.
    enum class HiddenVersion {
        kHoldsPlaceWhenMatching,  // it holds the place when it passes the criteria
        kHoldsPlace,              // it holds the place whatever the criteria: qualified before them
        kLeavesPlaceFree,         // an older version may still take the place
    };
    HiddenVersion hidden = HiddenVersion::kHoldsPlaceWhenMatching;
    // False: an admitted version does not take its place in the walk; the visitor takes it (a
    // road that reads a node's versions oldest first and decides which counts after a run).
    bool admittedTakesPlace = true;

    // The quit flag of the application's job (and stop, when given) is looked at before every
    // quitCheckEvery-th version met; 0: never, 1: before each.
    uint64_t quitCheckEvery = 1000;
    const std::atomic<bool>* stop = nullptr;
    // And after each version that passed the criteria, or after each version visited.
    enum class QuitAlsoAfter { kNothing, kEachMatchingVersion, kEachVisitedVersion };
    QuitAlsoAfter quitAlsoAfter = QuitAlsoAfter::kNothing;

    // A forced full scan reads every version of the view, not only the matched ones: each valid
    // version takes its node's place, and one outside matched is then passed over.
    const ResultSet* matchedWithinScan = nullptr;
    // A further test of a version that passed the criteria, before it takes its place; a version
    // it refuses leaves the place free.
    std::function<bool(const VersionTableCursor&)> alsoAdmits;
    // Each node's first version that would be admitted is passed over instead (without taking a
    // place), unless the user deleted it: a restore of the versions before the newest.
    bool passOverFirstVersion = false;
    // Validity is asked before the place: a road that counts the invalid versions it meets counts
    // those of nodes whose place is taken too.
    bool validityBeforePlace = false;
    // Called after each version met, with what became of it.
    enum class Met { kAdmitted, kInvalid, kPassedOver };
    std::function<void(Met)> afterEachVersion;
};

class VersionWalk {
public:
    VersionWalk(IdxFSApp& app, EvDebug& logger, VersionFilters_t& filters, NVersionFilter& places,
                VersionWalkOptions options);
    VersionWalk(const VersionWalk&) = delete;
    VersionWalk& operator=(const VersionWalk&) = delete;

    // Hands every admitted version that iterator yields of matched to visit, a callable taking
    // VersionTableCursor& and answering KeskError. The walk ends at visit's first failure,
    // returned, or with 1003 when the job is to quit. REQUIRES: iterator is set up and unused.
    template <class Visit>
    KeskError Walk(FSView* view, VersionTableIterator& iterator, ResultSet* matched, Visit visit);
    // The same for one version a road has read itself.
    template <class Visit>
    KeskError Offer(FSView* view, VersionTableCursor& version, Visit visit);

private:
    enum class Verdict { kPassedOver, kInvalid, kMatching, kAdmitted, kQuit };
    Verdict Decide(FSView* view, VersionTableCursor& version);
    bool Qualified(FSView* view, VersionTableCursor& version);
    static VersionWalkOptions::Met MetOf(Verdict verdict);
    bool ShouldQuit() const;
    static KeskError QuitError();
    // Where the iterator's first and next versions are had without including it here.
    static VersionTableCursor* First(VersionTableIterator& iterator, ResultSet* matched, FSView* view);
    static VersionTableCursor* Next(VersionTableIterator& iterator);
    static bool IsOK(const VersionTableCursor* version);

    IdxFSApp& m_app;
    EvDebug& m_logger;
    VersionFilters_t& m_filters;
    NVersionFilter& m_places;
    const VersionWalkOptions m_options;
    NVersionFilter m_firstPassedOver;  // with passOverFirstVersion: the nodes whose first one was
    const bool m_logEachVersion;       // asked once: a line per version is rarely written
    uint64_t m_met = 0;
};

template <class Visit>
KeskError VersionWalk::Offer(FSView* view, VersionTableCursor& version, Visit visit) {
    const Verdict verdict = Decide(view, version);
    if (verdict == Verdict::kQuit) return QuitError();
    if (verdict == Verdict::kAdmitted) {
        KeskError err = visit(version);
        if (err.IsError()) return err;
    }
    const bool lookAgain =
        (m_options.quitAlsoAfter == VersionWalkOptions::QuitAlsoAfter::kEachVisitedVersion &&
         verdict == Verdict::kAdmitted) ||
        (m_options.quitAlsoAfter == VersionWalkOptions::QuitAlsoAfter::kEachMatchingVersion &&
         (verdict == Verdict::kMatching || verdict == Verdict::kAdmitted));
    if (lookAgain && ShouldQuit()) return QuitError();
    if (m_options.afterEachVersion) m_options.afterEachVersion(MetOf(verdict));
    return KeskError();
}

template <class Visit>
KeskError VersionWalk::Walk(FSView* view, VersionTableIterator& iterator, ResultSet* matched, Visit visit) {
    for (VersionTableCursor* version = First(iterator, matched, view); IsOK(version); version = Next(iterator)) {
        KeskError err = Offer(view, *version, visit);
        if (err.IsError()) return err;
    }
    return KeskError();
}

}  // namespace I2
