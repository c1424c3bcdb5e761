// The stages of a walk over the versions of a file-system view (see WalkStage.h), one rule each:
// one place per node (OnePlacePerNode refuses a version whose node has no place left, TakePlace
// gives an admitted one its node's place), validity under the version filters, a forced scan's
// matched versions, the query's row criteria, qualification for the requester, the first version of
// each node passed over, and versions of a flag no road carries. A road stacks those it needs, in
// the order its rules ask: where qualification stands against the criteria and the place decides
// whether a hidden version holds its node's place.
//
// Each borrows what it is given (the rules, the filters, the places, the criteria, the access);
// all must outlive the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "indexdb/NVersionFilter.h"
#include "qualify/WalkStage.h"

namespace databrowse {
class FilteredBrowseCriteriaValue;
}

namespace I2 {

class FSView;
class RequesterAccess;
class ResultSet;
class VersionRules;
class VersionTableCursor;
struct VersionFilters_t;

using VersionStage = WalkStage<FSView, VersionTableCursor>;

// Refuses a version whose node has as many versions as it may hold.
class OnePlacePerNode final : public VersionStage {
public:
    explicit OnePlacePerNode(const NVersionFilter& places) : m_places(places) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;
    const char* WhyRefused() const override { return "as another version for same node is selected."; }

private:
    const NVersionFilter& m_places;
};

// Gives each version that reaches it its node's place; refuses none.
class TakePlace final : public VersionStage {
public:
    explicit TakePlace(NVersionFilter& places) : m_places(places) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;

private:
    NVersionFilter& m_places;
};

// Refuses, as invalid, a version the version filters hold invalid.
class VersionValidity final : public VersionStage {
public:
    VersionValidity(VersionRules& rules, VersionFilters_t& filters) : m_rules(rules), m_filters(filters) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;
    // The same rule asked of one version by a road that weighs it beside others of its own (the
    // folder sizes' link and counted versions).
    bool Holds(FSView* view, VersionTableCursor& version);
    // The rule as a callable, for a step below the walk's layer that takes it.
    std::function<bool(FSView*, VersionTableCursor&)> AsCallable() {
        return [this](FSView* view, VersionTableCursor& version) { return Holds(view, version); };
    }
    const char* WhyRefused() const override { return "as this version is not qualified"; }

private:
    VersionRules& m_rules;
    VersionFilters_t& m_filters;
};

// A forced full scan reads every version of the view, not only the matched ones: each version that
// reaches this stage takes its node's place, and one outside matched is then passed over.
class WithinMatched final : public VersionStage {
public:
    WithinMatched(const ResultSet& matched, NVersionFilter& places) : m_matched(matched), m_places(places) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;
    const char* WhyRefused() const override { return "as it does not match filter criteria"; }

private:
    const ResultSet& m_matched;
    NVersionFilter& m_places;
};

// Passes over a version the query's row criteria refuse; null criteria: none are asked. A version
// it hands on is matching.
class MatchesCriteria final : public VersionStage {
public:
    using Criteria = std::vector<databrowse::FilteredBrowseCriteriaValue>;
    MatchesCriteria(VersionRules& rules, Criteria* criteria) : m_rules(rules), m_criteria(criteria) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;

private:
    VersionRules& m_rules;
    Criteria* m_criteria;
};

// Passes over a version the requester may not see (the display options and the access rule of
// the operation); null access: every version is seen (a computation no requester sees). Given places, a version it refuses still takes its node's place: an older
// version never stands in for it.
class QualifiedVersion final : public VersionStage {
public:
    QualifiedVersion(VersionRules& rules, VersionFilters_t& filters, RequesterAccess* access,
                     NVersionFilter* placesHeldWhenRefused = nullptr)
        : m_rules(rules), m_filters(filters), m_access(access), m_placesHeld(placesHeldWhenRefused) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;

private:
    VersionRules& m_rules;
    VersionFilters_t& m_filters;
    RequesterAccess* m_access;
    NVersionFilter* m_placesHeld;
};

// Passes over each node's first version that reaches it (without taking a place), unless the user
// deleted it: a restore of the versions before the newest.
class PassOverFirstVersion final : public VersionStage {
public:
    PassOverFirstVersion() : m_passedOver(0, 1) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;

private:
    NVersionFilter m_passedOver;  // the nodes whose first version was
};

// Passes over a version carrying any flag of mask, before it can take a place; why: the reason
// the walk's debug line gives.
class PassOverFlagged final : public VersionStage {
public:
    PassOverFlagged(uint32_t mask, const char* why) : m_mask(mask), m_why(why) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;
    const char* WhyRefused() const override { return m_why; }

private:
    const uint32_t m_mask;
    const char* const m_why;
};

// The stages of the stack most read roads make, each made once here; a road lists them in the
// order its rule asks (see VersionWalk.h), beside stages of its own.
struct NewestVersionStages {
    NewestVersionStages(VersionRules& rules, VersionFilters_t& filters, NVersionFilter& places,
                        MatchesCriteria::Criteria* criteria, RequesterAccess* access)
        : onePlace(places), valid(rules, filters), matches(rules, criteria), takePlace(places),
          qualified(rules, filters, access) {}

    OnePlacePerNode onePlace;
    VersionValidity valid;
    MatchesCriteria matches;
    TakePlace takePlace;
    QualifiedVersion qualified;
};

}  // namespace I2
