// LiveRestoreCallBack hands the items of a remote live restore (a restore inside a snapshot,
// answered by the index server that mounts it) to the restore's result processor, each marked as
// coming from a snapshot (the archive-file type flag SNAP, appended last). An error answer without
// items fails the remote request; a progress answer is passed on to the requester; and the
// requester is sent a progress response whenever the count of whole 55-second periods since the
// callback was made changes as an item is taken. A stop of the browse job stops the remote request.
// Owns nothing: the handler, the processor and the job information belong to the request. One
// remote request, one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>

#include "framework/IdxBrowseResponseCallback.h"

namespace I2 {

class BrowseJobInfo;
class BrowseResponseHandler;
class RestoreResultProcessor;

class LiveRestoreCallBack : public IdxBrowseResponseCallback {
public:
    // job may be null (nothing stops the restore then).
    LiveRestoreCallBack(BrowseResponseHandler* handler, RestoreResultProcessor* processor, BrowseJobInfo* job);

    KeskError ProcessResponse(databrowse::BrowseResponse& response) override;
    KeskError PreProcessIndexingRequest(databrowse::BrowseRequest& request) override;
    KeskError PostProcessResponse() override;
    KeskError ProcessGenericResponse(KeskMessageBase& message) override;
    bool CheckQuitFlag() override;
    bool ShouldProcessProgressMsg() override { return true; }

private:
    BrowseResponseHandler* m_handler;
    int32_t m_lastProgressPeriod = 0;
    time_t m_startTime;
    RestoreResultProcessor* m_processor;
    BrowseJobInfo* m_job;
};

}  // namespace I2
