// IdxFSApp: whether a version is valid for an erase (validity itself: qualify/ValidityRule.h) and
// whether it is qualified (the request's display options and the requester's ACLs admit it).
#include "qualify/AclChecks.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionLocations.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

using namespace VersionFlags;

// Per-version skip lines are written above level 6.
constexpr int kSkipLineLevel = 7;

}  // namespace

// Answers whether an erase may count this version as valid. A null view or a cursor not on a
// version gives false before any field is read, and either stub-data flag refuses it before its
// locations are looked at.
bool IdxFSApp::IsVersionValidForErase(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) {
    if (view == nullptr || !version.IsOK()) return false;
    const unsigned long long id = version.GetVersionId();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (version.GetIdxFlags() & kIdxFakeStubData) {
        m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping fake data version with version ID [%llu] for stub.", id);
        return false;
    }
    if (version.GetIdxFlags() & kIdxMigratedStubData) {
        m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping migrated data version with version ID [%llu] for stub.",
                          id);
        return false;
    }
    // With no flag against it, the verdict rests wholly on the version's locations, held against
    // the request's valid archive files.
    return VersionLocations::AreAllValidLocationsInFilter(view, version, &filters.afileFilter.validAfiles);
}

// The display options are tried in a fixed order and the first that objects supplies the one
// logged reason; the requester's access is asked only when none objects.
bool IdxFSApp::IsVersionQualified(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                                  RequesterAccess& access) {
    if (view == nullptr || !version.IsOK()) return false;
    const unsigned long long id = version.GetVersionId();
    const uint32_t flags = version.GetFlags();
    const uint16_t idxFlags = version.GetIdxFlags();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const bool deleted = VersionLocations::IsDeletedVersion(version, &filters.imageFilter.validImages);
    // showHidden admits hidden and troubleshooting items alike, while userHiddenItemsAllowed
    // admits just those flagged kUserHidden: with it alone, kHidden plus kUserHidden passes this
    // test and kHidden by itself is refused.
    const bool hiddenAdmitted = filters.showHidden || (filters.userHiddenItemsAllowed && (flags & kUserHidden));
    const char* reason = nullptr;
    // showOnlyDeleted does not imply showDeleted: with just the former set, deleted versions fall
    // here and the others in the next branch, so nothing qualifies.
    if (deleted && !filters.showDeleted) {
        reason = "Version [%llu] is filtered out as it is deleted and 'show deleted' option is not set.";
    } else if (!deleted && filters.showOnlyDeleted) {
        reason = "Version [%llu] is filtered out as it is not deleted and 'show only deleted' option is set.";
    } else if (!hiddenAdmitted && (flags & (kTroubleshooting | kHidden))) {
        reason = "Version [%llu] is filtered out as it is either hidden or troubleshooting item.";
    } else if (flags & kErased) {
        reason = "Version [%llu] is filtered out as it is erased by end-user.";
    } else if (!filters.includeFailedFiles && (flags & kFailed)) {
        reason = "Version [%llu] is filtered out as it failed to backup.";
    } else if (filters.includeFailedFiles && !(flags & kFailed) && !(idxFlags & kIdxFailedInRange)) {
        // includeFailedFiles narrows the result instead of widening it: a version without kFailed
        // stays only if kIdxFailedInRange is set.
        reason = "Skipping failed version  [%llu] as it is not failed in the given time range";
    }
    if (reason != nullptr) {
        // The chosen text is itself the format string, so each reason must hold exactly one %llu
        // for the id.
        m_logger.DebugLvl(kSkipLineLevel, caller, reason, id);
        return false;
    }
    if (!access.Admits(view, version, filters)) {
        m_logger.DebugLvl(kSkipLineLevel, caller, "Version [%llu] is filtered out as the requester may not see it.", id);
        return false;
    }
    return true;
}

}  // namespace I2
