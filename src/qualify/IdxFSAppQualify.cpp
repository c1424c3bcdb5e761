// IdxFSApp: whether a version is valid (its data lies in archive files the request may see and it
// is not an internal kind of version) and whether it is qualified (the request's display options
// and the requester's ACLs admit it).
#include <memory>

#include "qualify/AclChecks.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionLocations.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

using namespace VersionFlags;

// Per-version skip lines are written above level 6.
constexpr int kSkipLineLevel = 7;

}  // namespace

bool IdxFSApp::IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) {
    if (view == nullptr || !version.IsOK()) return false;  // no row: nothing to read, nothing valid
    const unsigned long long id = version.GetVersionId();
    const uint16_t idxFlags = version.GetIdxFlags();
    const uint32_t flags = version.GetFlags();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const char* reason = nullptr;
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
        m_logger.DebugLvl(kSkipLineLevel, caller, reason, id);
        return false;
    }
    return view->HasValidLocation(version, &filters.afileFilter.validAfiles,
                                  filters.includeFailedFiles || filters.failedLocations, filters.agedLocations);
}

bool IdxFSApp::IsValidVersion(ExtentView* /*view*/, ExtentTableCursor& extent, VersionFilters_t& filters) {
    return VersionLocations::HasValidLocation(extent, &filters.afileFilter.validAfiles);
}

bool IdxFSApp::IsValidVersion(FSView* view, FSExtentTableCursor& extent, VersionFilters_t& filters) {
    if (view == nullptr || !extent.IsOK()) return false;
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    table->Search(*version, VersionTable::kById, {extent.GetVersionId()}, kCompareExact);
    if (!version->IsOK() || version->GetVersionId() != extent.GetVersionId()) return false;
    LocationFilters locations(&filters.afileFilter.validAfiles);
    return VersionLocations::HasValidLocation(view, *version, locations);
}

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
    return VersionLocations::AreAllValidLocationsInFilter(view, version, &filters.afileFilter.validAfiles);
}

bool IdxFSApp::IsVersionQualified(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                                  RequesterAccess& access) {
    if (view == nullptr || !version.IsOK()) return false;
    const unsigned long long id = version.GetVersionId();
    const uint32_t flags = version.GetFlags();
    const uint16_t idxFlags = version.GetIdxFlags();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const bool deleted = VersionLocations::IsDeletedVersion(version, &filters.imageFilter.validImages);
    const bool hiddenAdmitted = filters.showHidden || (filters.userHiddenItemsAllowed && (flags & kUserHidden));
    const char* reason = nullptr;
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
        reason = "Skipping failed version  [%llu] as it is not failed in the given time range";
    }
    if (reason != nullptr) {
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
