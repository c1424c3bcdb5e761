// Which jobs of a browse are answered from their snapshots rather than from the index.
#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr const char* kLiveBrowseView = "default";

}  // namespace

KeskError IdxCTreeApp::ShouldDoLiveBrowse(databrowse::BrowseRequest& request, std::map<BinGuidStr_t, JobInfo_t>& jobs,
                                          std::vector<BinGuidStr_t>& liveJobs) {
    if (BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kView) != kLiveBrowseView) return KeskError();
    if (request.get(databrowse::BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_EXTENT_BITMAP) return KeskError();
    const auto options = request.get(databrowse::BrowseRequest::kOptions);
    // A volume-level request reads a block-level job's volume from the index, not from its snapshot.
    const bool volumeLevel =
        options.has(databrowse::BrowseOptions::kVolume) && options.get(databrowse::BrowseOptions::kVolume) != 0;
    for (const auto& [subclient, job] : jobs) {
        if (!job.isLiveBrowse) continue;
        if (job.isBlockLevel && volumeLevel) continue;
        liveJobs.push_back(subclient);
    }
    return KeskError();
}

}  // namespace I2
