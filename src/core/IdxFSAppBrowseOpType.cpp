// The mapping of a browse-type request to its browse operation.
#include "core/BrowseRequestView.h"
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "messages/BrowseEnums.h"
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

// The first query asks for stubbing candidates.
bool FirstQueryIsStubbing(const BrowseRequest& request) {
    KeskListCRef<databrowse::Query> queries = request.get(BrowseRequest::kQueries);
    // The empty test must come first, because queries[0] needs an element. Only the first query
    // counts: a stubbing query in second place leaves this false.
    return !queries.empty() &&
           static_cast<int32_t>(queries[0].get(databrowse::Query::kKind)) == databrowse::QUERY_KIND_STUBBING;
}

}  // namespace

// The first matching test wins, so the order of the lines is the precedence between options and
// codes. The state must already hold what the queries converted to, since the last tests read its
// query text and criteria; ProcessBrowseRequest calls ConvertQueries first for that reason.
BROWSE_REQ_OPTYPE IdxFSApp::GetBrowseRequestOpType(databrowse::BrowseRequest& request, BrowseState& state) {
    const int32_t opCode = BrowseRequestView::OpCodeOf(request);
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    const bool restore = RestoreFlag(request);
    const bool synthFull = NonZero(options, BrowseOptions::kSynthFull);

    // The find option counts only with the plain browse code. With another code it is ignored and
    // the tests below decide.
    if (NonZero(options, BrowseOptions::kFind) && opCode == databrowse::BROWSE_OPCODE_BROWSE) return BROWSE_OP_FIND;
    // Stays ahead of the option tests below: the dispatch opens the database for writing on the
    // same kind of check, so an update must not turn into a browse because an option is set.
    if (BrowseRequestView::IsLiveUpdateCode(opCode)) return BROWSE_OP_LIVE_UPDATE;
    if (opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS_ALT) return BROWSE_OP_ALL_VERSIONS_ALT;
    if (NonZero(options, BrowseOptions::kViewPathTranslation)) return BROWSE_OP_TRANSLATE_VIEW_PATHS;
    if (opCode == databrowse::BROWSE_OPCODE_TRANSLATE_LONG_PATHS) return BROWSE_OP_TRANSLATE_LONG_PATHS;
    if (opCode == databrowse::BROWSE_OPCODE_INDEX_LOGS) return BROWSE_OP_GENERATE_INDEX_LOGS;
    if (opCode == databrowse::BROWSE_OPCODE_EXTENT_BITMAP) return BROWSE_OP_FETCH_EXTENT_BITMAP;
    // With live and volume both set and the restore flag on, the result is BROWSE_OP_LIVE_RESTORE;
    // the volume option is not looked at.
    if (SetAndNonZero(options, BrowseOptions::kLive)) return restore ? BROWSE_OP_LIVE_RESTORE : BROWSE_OP_LIVE_BROWSE;
    if (SetAndNonZero(options, BrowseOptions::kExtent)) return BROWSE_OP_EXTENT_BROWSE;
    if (SetAndNonZero(options, BrowseOptions::kVolume)) {
        // Repeated from further down because this block always returns, and a media listing with
        // the volume option would otherwise become a volume browse or restore.
        if (opCode == databrowse::BROWSE_OPCODE_LIST_MEDIA) return BROWSE_OP_LIST_MEDIA;
        return restore ? BROWSE_OP_VOLUME_TAPZO_RESTORE : BROWSE_OP_VOLUME_BROWSE;
    }
    if (NonZero(options, BrowseOptions::kReferenceCopy)) return BROWSE_OP_REFERENCE_COPY;
    if (opCode == databrowse::BROWSE_OPCODE_LIST_MEDIA) return BROWSE_OP_LIST_MEDIA;
    if (FirstQueryIsStubbing(request)) {
        // When both stubbing options are set, this one wins.
        if (NonZero(options, BrowseOptions::kStubbing)) return BROWSE_OP_STUBBING_CANDIDATES;
        if (NonZero(options, BrowseOptions::kVerifyArchive)) return BROWSE_OP_STUBBING_CANDIDATES_ALT;
        // Neither stubbing option: the request is mapped as if its first query were another.
    }
    if (opCode == databrowse::BROWSE_OPCODE_FIND || opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS) {
        if (restore) {
            // The synthetic-full option has no say for all versions; it only turns a find with the
            // restore flag into BROWSE_OP_SYNTHETIC_FULL.
            if (opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS) return BROWSE_OP_RESTORE_ALL_VERSIONS;
            return synthFull ? BROWSE_OP_SYNTHETIC_FULL : BROWSE_OP_RESTORE;
        }
        if (opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS) return BROWSE_OP_ALL_VERSIONS;
        return BrowseRequestView::FirstPathIsGuidOnly(request) ? BROWSE_OP_FIND_BY_GUID : BROWSE_OP_FIND;
    }
    if (SetAndNonZero(options, BrowseOptions::kFiltered)) return BROWSE_OP_FILTERED_BROWSE;
    // Restore and no-op are recognised here only for a request without query text or criteria. A
    // browse with the restore flag and one criteria value falls through to
    // BROWSE_OP_FILTERED_BROWSE.
    if (state.queryText.empty() && state.criteriaValues.empty()) {
        if (restore) return synthFull ? BROWSE_OP_SYNTHETIC_FULL : BROWSE_OP_RESTORE;
        return opCode == databrowse::BROWSE_OPCODE_NOOP ? BROWSE_OP_NOOP : BROWSE_OP_BROWSE;
    }
    return BROWSE_OP_FILTERED_BROWSE;
}

}  // namespace I2
