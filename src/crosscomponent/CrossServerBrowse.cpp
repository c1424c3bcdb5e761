/*
 * Forwards server responses to the worker's stream and hands its result back unchanged; the
 * remaining message hooks do nothing and report success, and the quit check reads the job afresh
 * on each call.
 */
#include "crosscomponent/CrossServerBrowse.h"

#include "framework/BrowseJobInfo.h"
#include "framework/BrowseResponseHandler.h"

namespace I2 {

CrossServerBrowse::CrossServerBrowse(BrowseResponseHandler* handler, BrowseJobInfo* jobInfo)
    : m_handler(handler), m_jobInfo(jobInfo) {}

KeskError CrossServerBrowse::ProcessResponse(databrowse::BrowseResponse& response) {
    if (m_handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    return m_handler->HandleBrowseResponse(response);
}

KeskError CrossServerBrowse::PreProcessIndexingRequest(databrowse::BrowseRequest&) { return KeskError(); }

KeskError CrossServerBrowse::PostProcessResponse() { return KeskError(); }

// A generic message is dropped as a success, so it neither reaches the merge nor fails the worker.
KeskError CrossServerBrowse::ProcessGenericResponse(KeskMessageBase&) { return KeskError(); }

bool CrossServerBrowse::CheckQuitFlag() { return m_jobInfo != nullptr && m_jobInfo->ShouldQuitJob(); }

}  // namespace I2
