// Whether a backup job's images are committed in the open database: the answer to the committed-job
// query of the browse road.
#include "core/DataReq.h"
#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "messages/MessageClasses.h"
#include "playback/JobImages.h"

namespace I2 {

KeskError IdxFSApp::IsJobCommitted(Utils::data_req& request, bool& committed, ImageState& imageState) {
    committed = false;
    const auto byJob = databrowse::BrowseAdvancedConfigBrowseByJob::CRef(request.browseByJob);
    const uint64_t jobId = static_cast<uint64_t>(byJob.get(databrowse::BrowseAdvancedConfigBrowseByJob::kJob));
    const uint32_t orbinId = static_cast<uint32_t>(byJob.get(databrowse::BrowseAdvancedConfigBrowseByJob::kOrbinId));
    const uint32_t orbinNumber = m_orbinIdMapper.idToNumber(orbinId);

    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    uint32_t state = 0;
    err = JobImages(*common).IsJobCommitted(jobId, orbinNumber, committed, state);
    if (err.IsError()) return err.Push(IDX_HERE);
    imageState = static_cast<ImageState>(state);
    return KeskError();
}

}  // namespace I2
