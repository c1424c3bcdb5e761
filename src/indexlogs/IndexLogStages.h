// The rule of validity an index-log pass stacks on the version walk in place of the plain one: a
// version deleted by an image the request sees is carried (as a delete) even where the version
// filters hold it invalid, so it takes its node's place as a valid one does.
#pragma once

#include "qualify/VersionStages.h"

namespace I2 {

// Deleted by an image the request sees (the first image bitmap) and not by one of the second
// bitmap, when the filters hold one: an empty bitmap would admit every image, and then no
// version could count as deleted.
bool IsDeletedForIndexLog(const VersionTableCursor& version, const VersionFilters_t& filters);

// Hands on a version valid holds valid, or one deleted for the index log; refuses the others as
// invalid. Validity is always asked first.
class ValidOrDeletedForIndexLog final : public VersionStage {
public:
    ValidOrDeletedForIndexLog(VersionValidity& valid, const VersionFilters_t& filters)
        : m_valid(valid), m_filters(filters) {}
    WalkVerdict Test(FSView* view, VersionTableCursor& version, WalkFate& fate) override;

private:
    VersionValidity& m_valid;
    const VersionFilters_t& m_filters;
};

}  // namespace I2
