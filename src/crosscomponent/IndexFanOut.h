// What the fan-outs of a browse over index databases share: the cross-server browse (the
// subclient indexes of a backup set, or the indexes of several clients) and the checkpoint browse
// (the per-cycle checkpoint databases of one subclient). Both entries take the work item, acquire
// the requester's session, find the session's browse job, let the shared handler prepare one
// worker per database and queue the workers on the non-database pool under the requester's
// session lane; they differ only in how the workers are prepared.
//
// Ownership: StartIndexFanOut owns the work item and frees it on every exit; the prepared workers
// own the shared handler once the first is queued. Threads: the entry runs on one pool thread,
// before any of its workers exists.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseResponseHandler;
class CrossComponentBrowseReqHandler;
struct BrowseReqStaticParam_t;

// The additional flag whose value is a serialized databrowse::JobInfoList.
constexpr int64_t kJobListFlag = 9;

inline KeskRef<databrowse::IndexTarget> EditTarget(databrowse::BrowseRequest& request) {
    return request.edit(databrowse::BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
}

inline KeskRef<databrowse::BrowseJobSelection> EditJobSelection(KeskRef<databrowse::BrowseAdvancedConfig> advanced) {
    return advanced.edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
        .edit(databrowse::BrowseAdvancedSettings::kJobSelection);
}

inline KeskCRef<databrowse::BrowseJobSelection> JobSelectionOf(KeskCRef<databrowse::BrowseAdvancedConfig> advanced) {
    return advanced.get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
        .get(databrowse::BrowseAdvancedSettings::kJobSelection);
}

// Prepares the workers of one fan-out on the shared handler: one of its Prepare operations, with
// the requester's request, its secured form (null when it sent none), the outer response stream
// on the requester's session, the list the workers go to, and whether the request was answered
// without workers (a cached restore).
using PrepareIndexFanOut =
    std::function<KeskError(CrossComponentBrowseReqHandler& shared, databrowse::BrowseRequest& request,
                            databrowse::SecuredBrowseRequest* secured, BrowseResponseHandler& outer,
                            std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params, bool& answered)>;

// The entry body of a fan-out over index databases, on the work item arg (a
// DbConsistencyCheckParam, taken over). A failure of prepare is answered to the requester with
// its text (browse error code 1) and the end; a cached restore gets its end. road names the
// fan-out in the log. Returns null.
void* StartIndexFanOut(void* arg, const char* road, const PrepareIndexFanOut& prepare);

}  // namespace I2
