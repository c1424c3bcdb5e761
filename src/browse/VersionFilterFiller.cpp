#include "browse/VersionFilterFiller.h"

#include <set>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "qualify/AclChecks.h"
#include "qualify/ValidityComputation.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "messages/databrowseMessages.h"

namespace I2 {

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

namespace {

constexpr const char* kTroubleshootingMarker = "TrueUp";
constexpr int64_t kCriterionDeleted = 75;
constexpr int64_t kCriterionDeletedInRange = 92;
constexpr int64_t kCriterionFailed = 4;

// The SIDs of the user access info: blanks separate, runs of blanks count as one separator, and a
// leading or trailing blank leaves one empty token at that end.
std::vector<std::string> SplitSids(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    bool previousBlank = false;
    for (char c : text) {
        if (c != ' ') {
            current.push_back(c);
            previousBlank = false;
            continue;
        }
        if (!previousBlank) tokens.push_back(current);
        current.clear();
        previousBlank = true;
    }
    tokens.push_back(current);
    return tokens;
}

}  // namespace

KeskError VersionFilterFiller::Fill(databrowse::BrowseRequest& request, CommonView* view,
                                    VersionFilters_t& filters) {
    filters.reset();
    ValidityParam_t validity;
    KeskError err = m_app.FillValidityParam(request, view, validity);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::set<unsigned int> copyAfiles;
    (void)m_app.GetValidAfilesForCopy(validity, view, copyAfiles);  // success, or its failure is raised

    KeskError status = ValidityComputation::GetValidAfileList(view, validity, filters.afileFilter, copyAfiles);
    // A flat list (option 50) wants the archive files only; the status 2 alone lets it go on.
    const bool flatList = request.get(BrowseRequest::kOptions).get(BrowseOptions::kFlatList) != 0;
    if (flatList && status.GetErrorCode() != 2) {
        // Its images are left unfilled, which must mean that no image is valid: no version then
        // counts as deleted, and a deleted one is listed with its deletion. A bitmap never sized
        // would admit every image instead, and every version with a death image would be dropped
        // as deleted.
        filters.imageFilter.validImages.reset(uint64_t{view->GetMaxImage()} + 1);
        return status;
    }
    if (status.IsError()) return status;

    err = ValidityComputation::GetValidImageList(view, validity, filters.imageFilter, filters.afileFilter);
    if (err.IsError()) return err.Push(IDX_HERE);

    FillRequestFlags(request, filters, validity.agedAfilesValid, validity.agedDataValidAndInvalid);
    FillAllowedAclIds(request, view, filters);
    return KeskError();
}

void VersionFilterFiller::FillRequestFlags(databrowse::BrowseRequest& request, VersionFilters_t& filters,
                                           bool agedValid, bool agedBoth) {
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    filters.showDeleted = options.get(BrowseOptions::kShowDeleted) != 0;
    filters.showOnlyDeleted = options.get(BrowseOptions::kOnlyDeleted) != 0;
    filters.skipDroppedVersions = !agedValid;
    filters.agedLocations = agedValid || agedBoth;
    filters.includeFailedFiles = false;
    filters.failedLocations = options.get(BrowseOptions::kFailedLocations) != 0;
    filters.fromTime =
        static_cast<uint32_t>(request.get(BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kFromTime));
    filters.showHidden = options.get(BrowseOptions::kShowHidden) != 0;
    if (options.get(BrowseOptions::kOption62) != 0) filters.showHidden = true;

    bool troubleshooting = false;
    for (databrowse::Query::CRef query : request.get(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) != 0) continue;
        if (query.get(databrowse::Query::kQueryId).find(kTroubleshootingMarker) != std::string::npos) {
            troubleshooting = true;
        }
        for (databrowse::Criteria::CRef criterion : query.get(databrowse::Query::kCriteria)) {
            const int64_t id =
                criterion.get(databrowse::Criteria::kValue).get(databrowse::FilteredBrowseCriteriaValue::kField);
            if (id == kCriterionDeleted || id == kCriterionDeletedInRange) filters.showOnlyDeleted = true;
            if (id == kCriterionFailed) {
                m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                               "Show failed option is set, failed files will be included.");
                filters.includeFailedFiles = true;
            }
        }
    }

    const databrowse::IndexTarget::CRef target =
        request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
    const bool restoring = target.get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) != 0;
    filters.userHiddenItemsAllowed = options.get(BrowseOptions::kOption78) == 0 || troubleshooting ||
                                     options.get(BrowseOptions::kReferenceCopy) != 0 || restoring;
    if (filters.userHiddenItemsAllowed) {
        m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__), "Browse/restore of user hidden items is allowed");
    }
}

void VersionFilterFiller::FillAllowedAclIds(databrowse::BrowseRequest& request, CommonView* view,
                                            VersionFilters_t& filters) {
    const std::string& userAccess = request.get(BrowseRequest::kTarget)
                                        .get(databrowse::IndexTargetInfo::kIndexTarget)
                                        .get(databrowse::IndexTarget::kUserAccess);
    int backwardCompatibility = 0;
    // An unset key leaves 0; the error says only that.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_ACL_BACKWARD_COMPATIBILITY, "", backwardCompatibility);
    const int64_t strictAcl = request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kStrictAcl);
    if (backwardCompatibility != 0 && strictAcl != 0) {
        m_logger.DebugLvl(1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Will skip ACL check for backward compatibility because registry ACL_BACKWARD_COMPATIBILITY "
                          "is set");
        return;
    }
    // Every operation of the request's session is checked by these ids, whatever its type: the
    // access rule is one for every road that sends items.
    if (userAccess.empty()) return;

    m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "ACLDEBUG:: The value of the useraccessinfo [%s]",
                      userAccess.c_str());
    uint32_t everyoneId = 0;
    bool namesEveryone = false;
    for (const std::string& sid : SplitSids(userAccess)) {
        if (sid == Utils::kEveryoneSid) {
            namesEveryone = true;
            continue;
        }
        uint32_t id = 0;
        if (view->LookUpAclId(sid, id).IsError()) continue;  // no security text names it: that SID alone is dropped
        filters.allowedAclIds.push_back(id);
    }
    // A requester none of whose SIDs the index knows is still checked: it may see only what
    // everyone may see (an empty list would mean no check at all).
    const bool unknownRequester = filters.allowedAclIds.empty();
    if ((namesEveryone || unknownRequester) && view->LookUpAclId(Utils::kEveryoneSid, everyoneId).IsError()) {
        everyoneId = 0;
    }
    // Everyone's place is always last, also when the index does not know its SID or the requester
    // does not hold it (then id 0, which no entry carries): the unordered rules of some
    // applications ignore a deny of the last id, which must never be one of the requester's own.
    filters.allowedAclIds.push_back(everyoneId);

    std::string list;
    for (size_t i = 0; i < filters.allowedAclIds.size(); ++i) {
        list += std::to_string(filters.allowedAclIds[i]);
        if (i + 1 != filters.allowedAclIds.size()) list += ",";
    }
    m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "ACLDEBUG:: Browse allowed ACL ID's [ %s ]",
                      list.c_str());
}

}  // namespace I2
