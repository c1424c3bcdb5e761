// CrossComponentBrowseReqHandler is the shared state of one browse fanned out over the components
// of the selected views. Selected views with a single component between them are browsed on the
// calling thread. Until the fan-out is built it launches no worker: several components, live
// browse, reference copies and volume restores answer that they are not supported yet, and the
// browse worker answers the requester with that error.
#pragma once

#include <string>
#include <vector>

#include "base/EvDebug.h"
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

    // Browses the only component of the views named (a view missing from the database is logged
    // and skipped) on the calling thread, answering on session; the caller sends the end.
    // launched: whether workers were queued (they then own the handler); always false for now.
    // 1001 "Nothing to browse as no views were selected." when no view was found; 150 for what
    // needs workers.
    KeskError ProcessBrowseReq(IdxCTreeApp* app, std::vector<std::string>& views, databrowse::BrowseRequest* request,
                               BrowseSession& session, bool& launched);

private:
    KeskError LaunchSingleComponentBrowse(IdxCTreeApp* app, const databrowse::BrowseRequest& request,
                                          BrowseSession& session, const std::string& view,
                                          const std::string& component);

    EvDebug m_logger;
    AccessJobInfo m_jobInfoAccess;
};

}  // namespace I2
