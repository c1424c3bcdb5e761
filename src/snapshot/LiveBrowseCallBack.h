// LiveBrowseCallBack passes the answers of a remote live browse (a browse inside a snapshot,
// answered by the index server that mounts it) on to the requester: every response is marked as
// coming from a live browse (field 14 = 1) and handed to the requester's handler, except the
// remote server's end, since the browse dispatch sends the requester's own end. Progress
// responses are passed on like any other. A stop of the browse job stops the remote browse.
// Owns nothing: the handler and the job information belong to the request. One remote request,
// one thread at a time.
#pragma once

#include "framework/IdxBrowseResponseCallback.h"

namespace I2 {

class BrowseJobInfo;
class BrowseResponseHandler;

class LiveBrowseCallBack : public IdxBrowseResponseCallback {
public:
    // Switches handler to live-browse mode. job may be null (nothing stops the browse then).
    LiveBrowseCallBack(BrowseResponseHandler* handler, BrowseJobInfo* job);

    KeskError ProcessResponse(databrowse::BrowseResponse& response) override;
    KeskError PreProcessIndexingRequest(databrowse::BrowseRequest& request) override;
    KeskError PostProcessResponse() override;
    KeskError ProcessGenericResponse(KeskMessageBase& message) override;
    bool CheckQuitFlag() override;
    bool ShouldProcessProgressMsg() override { return true; }

protected:
    BrowseResponseHandler* m_handler;
    BrowseJobInfo* m_job;
};

}  // namespace I2
