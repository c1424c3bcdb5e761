// CrossServerBrowse is the callback of one worker of a browse fanned out over index databases:
// the index client hands it every response of the server that serves the worker's database, and
// it hands each to the worker's response stream, which merges it into the shared handler (the
// merge's answer goes back to the client). The client asks it whether to stop: the browse job's
// quit flag, which a stop of the requester's session sets; without a browse job, never.
//
// Ownership: it lives on the worker's stack for one routed request and borrows the stream and
// the job information. Threads: used by the worker's thread only.
#pragma once

#include "framework/IdxBrowseResponseCallback.h"

namespace I2 {

class BrowseJobInfo;
class BrowseResponseHandler;

class CrossServerBrowse : public IdxBrowseResponseCallback {
public:
    CrossServerBrowse(BrowseResponseHandler* handler, BrowseJobInfo* jobInfo);

    KeskError ProcessResponse(databrowse::BrowseResponse& response) override;
    KeskError PreProcessIndexingRequest(databrowse::BrowseRequest& request) override;
    KeskError PostProcessResponse() override;
    KeskError ProcessGenericResponse(KeskMessageBase& message) override;
    bool CheckQuitFlag() override;

private:
    BrowseResponseHandler* m_handler;  // not owned
    BrowseJobInfo* m_jobInfo;          // not owned; may be null
};

}  // namespace I2
