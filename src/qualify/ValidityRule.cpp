/*
 * Judges rows in two stages: a version's own flags are tested first, and its data locations are
 * looked up through the view only when no flag rules it out. A plain extent is judged by its
 * archive file alone, and a file-system extent through the row of the version it belongs to. The
 * valid archive files of the caller's filters bound all three answers.
 */
#include "qualify/ValidityRule.h"

#include <memory>

#include "core/VersionFilters.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionLocations.h"

namespace I2 {

namespace {

using namespace VersionFlags;

// Per-version skip lines are written above level 6.
constexpr int kSkipLineLevel = 7;

}  // namespace

// Initialisation of a function-local static is thread-safe, so first calls from several threads
// get the same rule.
ValidityRule& ValidityRule::Common() {
    static ValidityRule* common = new ValidityRule();  // never destroyed: walks may run during exit
    return *common;
}

bool ValidityRule::IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) {
    if (view == nullptr || !version.IsOK()) return false;  // no row: nothing to read, nothing valid
    const unsigned long long id = version.GetVersionId();
    const uint16_t idxFlags = version.GetIdxFlags();
    const uint32_t flags = version.GetFlags();
    const char* caller = m_skipLog.CallerName(__PRETTY_FUNCTION__);
    const char* reason = nullptr;
    // The first match wins and gives the logged reason. Erased and stub-data versions are refused
    // whatever the filters say; the later tests depend on them. A version both erased and failed
    // is logged as erased, even with includeFailedFiles set.
    if (flags & kErased) {
        reason = "Skipping erased version [%llu]";
    } else if (idxFlags & kIdxFakeStubData) {
        reason = "Skipping fake data version with version ID [%llu] for stub.";
    } else if (idxFlags & kIdxMigratedStubData) {
        reason = "Skipping migrated data version with version ID [%llu] for stub.";
    } else if (filters.skipPseudoVersions && (flags & kPseudo)) {
        reason = "Skipping pseudo version [%llu]";
    } else if (filters.skipFakeVersions && (idxFlags & kIdxFake)) {
        reason = "Skipping fake version [%llu]";
    } else if (filters.skipDroppedVersions && (flags & kDropped)) {
        reason = "Skipping dropped version [%llu]";
    } else if (!filters.includeFailedFiles && (flags & kFailed)) {
        reason = "Skipping failed version [%llu]";
    }
    if (reason != nullptr) {
        m_skipLog.DebugLvl(kSkipLineLevel, caller, reason, id);
        return false;
    }
    // Either setting admits failed archive files here, but only includeFailedFiles lets a version
    // flagged kFailed get this far. With failedLocations alone, such a version has already been
    // refused above.
    return view->HasValidLocation(version, &filters.afileFilter.validAfiles,
                                  filters.includeFailedFiles || filters.failedLocations, filters.agedLocations);
}

bool ValidityRule::IsValidVersion(ExtentView* /*view*/, ExtentTableCursor& extent, VersionFilters_t& filters) {
    return VersionLocations::HasValidLocation(extent, &filters.afileFilter.validAfiles);
}

bool ValidityRule::IsValidVersion(FSView* view, FSExtentTableCursor& extent, VersionFilters_t& filters) {
    if (view == nullptr || !extent.IsOK()) return false;
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    table->Search(*version, VersionTable::kById, {extent.GetVersionId()}, kCompareExact);
    // The id is compared again so that a cursor standing on another row is not taken for the
    // extent's version. An extent whose version row is gone is not valid.
    if (!version->IsOK() || version->GetVersionId() != extent.GetVersionId()) return false;
    LocationFilters locations(&filters.afileFilter.validAfiles);
    return VersionLocations::HasValidLocation(view, *version, locations);
}

}  // namespace I2
