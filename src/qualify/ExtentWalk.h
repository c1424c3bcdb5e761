// The walk over the extents of one component of an extent view, on the one loop of StagedWalk:
// the rows come in extent-id order, the copies of one id in the table's order within it (a walk by
// row: in the order the rows were added). The stages a road stacks (see WalkStage.h,
// WalkStages.h) are the quit check, ExtentValidity (the extent's archive file is valid under the
// version filters), OnePlacePerExtentId (one copy per id: the first that every rule admits) and
// stages of the road's own. A road that decides only in its visit whether a copy took its id's
// place leaves TakeExtentPlace out and takes the place itself.
//
// The walk borrows its logger, stages and places; all must outlive it. One operation on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>

#include "base/KeskError.h"
#include "qualify/StagedWalk.h"

namespace I2 {

class ExtentTableCursor;
class ExtentView;
class VersionRules;
struct VersionFilters_t;

using ExtentStage = WalkStage<ExtentView, ExtentTableCursor>;

uint64_t RowIdOf(const ExtentTableCursor& extent);

// The extent ids that have their copy.
class ExtentPlaces {
public:
    bool IsFree(uint32_t extentId) const { return m_taken.count(extentId) == 0; }
    void Take(uint32_t extentId) { m_taken.insert(extentId); }

private:
    std::set<uint32_t> m_taken;
};

// Refuses, as invalid, an extent whose archive file the version filters hold invalid.
class ExtentValidity final : public ExtentStage {
public:
    ExtentValidity(VersionRules& rules, VersionFilters_t& filters) : m_rules(rules), m_filters(filters) {}
    WalkVerdict Test(ExtentView* view, ExtentTableCursor& extent, WalkFate& fate) override;
    const char* WhyRefused() const override { return "as its archive file is not valid"; }

private:
    VersionRules& m_rules;
    VersionFilters_t& m_filters;
};

// Refuses a copy of an extent id that already has its copy.
class OnePlacePerExtentId final : public ExtentStage {
public:
    explicit OnePlacePerExtentId(const ExtentPlaces& places) : m_places(places) {}
    WalkVerdict Test(ExtentView* view, ExtentTableCursor& extent, WalkFate& fate) override;
    const char* WhyRefused() const override { return "as another copy of the same extent is selected."; }

private:
    const ExtentPlaces& m_places;
};

// Gives each copy that reaches it its id's place; refuses none.
class TakeExtentPlace final : public ExtentStage {
public:
    explicit TakeExtentPlace(ExtentPlaces& places) : m_places(places) {}
    WalkVerdict Test(ExtentView* view, ExtentTableCursor& extent, WalkFate& fate) override;

private:
    ExtentPlaces& m_places;
};

class ExtentWalk : public StagedWalk<ExtentView, ExtentTableCursor> {
public:
    ExtentWalk(EvDebug& logger, std::initializer_list<ExtentStage*> stages)
        : StagedWalk(logger, stages, "extent", "Extent") {}

    // Offers every extent row of view, in extent-id order, to the stages, and each admitted one to
    // visit. 1001 when the table cannot be read to its end.
    KeskError Walk(ExtentView* view, const std::function<KeskError(ExtentTableCursor&)>& visit);
    // As Walk, from the first copy of firstExtentId (or of the next id above it), ending before a
    // row once enough() answers true: a page of extents.
    KeskError WalkFrom(ExtentView* view, uint32_t firstExtentId, const std::function<bool()>& enough,
                       const std::function<KeskError(ExtentTableCursor&)>& visit);
    // As Walk, in the order the rows were added (row id), from the row firstRowId (0: the first
    // row): a walk that extends what an earlier one met by the rows added since. 1001 when there
    // is no row firstRowId.
    KeskError WalkRowsFrom(ExtentView* view, uint64_t firstRowId,
                           const std::function<KeskError(ExtentTableCursor&)>& visit);
};

}  // namespace I2
