// CrossComponentBrowseReqHandler is the shared state of one browse fanned out over the components
// of the selected views. Until the fan-out is built it launches no worker: ProcessBrowseReq
// answers that it is not supported yet, and the browse worker answers the requester with that
// error.
#pragma once

#include <string>
#include <vector>

#include "base/KeskError.h"
#include "framework/IndexingJobInfo.h"

namespace databrowse {
class BrowseRequest;
}

namespace I2 {

class BrowseJobInfo;
class BrowseSession;
class IdxCTreeApp;

class CrossComponentBrowseReqHandler {
public:
    // Holds an access count on the browse job for the handler's life.
    explicit CrossComponentBrowseReqHandler(BrowseJobInfo* jobInfo);
    ~CrossComponentBrowseReqHandler();
    CrossComponentBrowseReqHandler(const CrossComponentBrowseReqHandler&) = delete;
    CrossComponentBrowseReqHandler& operator=(const CrossComponentBrowseReqHandler&) = delete;

    // launched: whether workers were queued (they then own the handler). Error 150 for now,
    // launched false.
    KeskError ProcessBrowseReq(IdxCTreeApp* app, std::vector<std::string>& views, databrowse::BrowseRequest* request,
                               BrowseSession& session, bool& launched);

private:
    AccessJobInfo m_jobInfoAccess;
};

}  // namespace I2
