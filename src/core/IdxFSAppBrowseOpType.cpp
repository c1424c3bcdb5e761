// The mapping of a browse-type request to its browse operation.
#include "core/BrowseInfo.h"
#include "core/IdxFSApp.h"
#include "messages/databrowseMessages.h"

namespace I2 {

namespace {

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

// Integers are compared as the 32-bit values the requester sent.
int32_t Value(BrowseOptions::CRef options, const KeskIntField<BrowseOptions>& option) {
    return static_cast<int32_t>(options.get(option));
}
bool NonZero(BrowseOptions::CRef options, const KeskIntField<BrowseOptions>& option) {
    return Value(options, option) != 0;
}
// Some options decide only when the requester set them, whatever an unset one reads as.
bool SetAndNonZero(BrowseOptions::CRef options, const KeskIntField<BrowseOptions>& option) {
    return options.has(option) && NonZero(options, option);
}

bool RestoreFlag(const BrowseRequest& request) {
    databrowse::RequestMode::CRef mode = request.get(BrowseRequest::kTarget)
                                             .get(databrowse::IndexTargetInfo::kIndexTarget)
                                             .get(databrowse::IndexTarget::kFlags);
    return static_cast<int32_t>(mode.get(databrowse::RequestMode::kRestore)) != 0;
}

// The first query asks for stubbing candidates (kind 5).
bool FirstQueryIsStubbing(const BrowseRequest& request) {
    KeskListCRef<databrowse::Query> queries = request.get(BrowseRequest::kQueries);
    return !queries.empty() && static_cast<int32_t>(queries[0].get(databrowse::Query::kKind)) == 5;
}

// The first browse path names only a GUID: an empty path text and a GUID section with a GUID.
bool FirstPathIsAGuidOnly(const BrowseRequest& request) {
    KeskListCRef<databrowse::BrowsePath> paths = request.get(BrowseRequest::kPaths);
    // The browse preparation refuses a request without paths before the dispatch maps it.
    if (paths.empty()) return false;
    databrowse::BrowsePath::CRef path = paths[0];
    return path.get(databrowse::BrowsePath::kPath).empty() && path.has(databrowse::BrowsePath::kDetails) &&
           !path.get(databrowse::BrowsePath::kDetails).get(databrowse::BrowsePathDetails::kGuid).empty();
}

}  // namespace

BROWSE_REQ_OPTYPE IdxFSApp::GetBrowseRequestOpType(databrowse::BrowseRequest& request, browse_info_t& state) {
    const int32_t opCode = static_cast<int32_t>(request.get(BrowseRequest::kOpType));
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    const bool restore = RestoreFlag(request);
    const bool synthFull = NonZero(options, BrowseOptions::kSynthFull);

    if (NonZero(options, BrowseOptions::kFind) && opCode == 0) return BROWSE_OP_FIND;
    if (opCode == 7 || opCode == 13 || opCode == 18) return BROWSE_OP_LIVE_UPDATE;
    if (opCode == 6) return BROWSE_OP_ALL_VERSIONS_ALT;
    if (NonZero(options, BrowseOptions::kViewPathTranslation)) return BROWSE_OP_TRANSLATE_VIEW_PATHS;
    if (opCode == 12) return BROWSE_OP_TRANSLATE_LONG_PATHS;
    if (opCode == 11) return BROWSE_OP_GENERATE_INDEX_LOGS;
    if (opCode == 21) return BROWSE_OP_FETCH_EXTENT_BITMAP;
    if (SetAndNonZero(options, BrowseOptions::kLive)) return restore ? BROWSE_OP_LIVE_RESTORE : BROWSE_OP_LIVE_BROWSE;
    if (SetAndNonZero(options, BrowseOptions::kExtent)) return BROWSE_OP_EXTENT_BROWSE;
    if (SetAndNonZero(options, BrowseOptions::kVolume)) {
        if (opCode == 3) return BROWSE_OP_LIST_MEDIA;
        return restore ? BROWSE_OP_VOLUME_TAPZO_RESTORE : BROWSE_OP_VOLUME_BROWSE;
    }
    if (NonZero(options, BrowseOptions::kReferenceCopy)) return BROWSE_OP_REFERENCE_COPY;
    if (opCode == 3) return BROWSE_OP_LIST_MEDIA;
    if (FirstQueryIsStubbing(request)) {
        if (NonZero(options, BrowseOptions::kStubbing)) return BROWSE_OP_STUBBING_CANDIDATES;
        if (NonZero(options, BrowseOptions::kVerifyArchive)) return BROWSE_OP_STUBBING_CANDIDATES_ALT;
        // Neither stubbing option: the request is mapped as if its first query were another.
    }
    if (opCode == 1 || opCode == 2) {
        if (restore) {
            if (opCode == 2) return BROWSE_OP_RESTORE_ALL_VERSIONS;
            return synthFull ? BROWSE_OP_SYNTHETIC_FULL : BROWSE_OP_RESTORE;
        }
        if (opCode == 2) return BROWSE_OP_ALL_VERSIONS;
        return FirstPathIsAGuidOnly(request) ? BROWSE_OP_FIND_BY_GUID : BROWSE_OP_FIND;
    }
    if (SetAndNonZero(options, BrowseOptions::kFiltered)) return BROWSE_OP_FILTERED_BROWSE;
    if (state.queryText.empty() && state.criteriaValues.empty()) {
        if (restore) return synthFull ? BROWSE_OP_SYNTHETIC_FULL : BROWSE_OP_RESTORE;
        return opCode == 27 ? BROWSE_OP_NOOP : BROWSE_OP_BROWSE;
    }
    return BROWSE_OP_FILTERED_BROWSE;
}

}  // namespace I2
