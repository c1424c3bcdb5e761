/*
 * Decides which versions an index-log pass carries: those the validity rule passes, and those it
 * refuses but that count as deleted for the request.
 */
#include "indexlogs/IndexLogStages.h"

#include "core/VersionFilters.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionLocations.h"

namespace I2 {

bool IsDeletedForIndexLog(const VersionTableCursor& version, const VersionFilters_t& filters) {
    const Utils::BitMappedValue& second = filters.imageFilter.validImages2;
    return VersionLocations::IsDeletedVersion(version, &filters.imageFilter.validImages) &&
           !(!second.isEmpty() && VersionLocations::IsDeletedVersion(version, &second));
}

// The deletion test runs only after a refusal, and a version it does not rescue keeps the verdict
// validity gave.
WalkVerdict ValidOrDeletedForIndexLog::Test(FSView* view, VersionTableCursor& version, WalkFate& fate) {
    const WalkVerdict validity = m_valid.Test(view, version, fate);
    if (validity == WalkVerdict::kPass || IsDeletedForIndexLog(version, m_filters)) return WalkVerdict::kPass;
    return validity;
}

}  // namespace I2
