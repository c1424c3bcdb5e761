/*
 * Relays the responses of a remote live browse to the requester's handler and reports success
 * whatever that handler returns. Construction switches the handler's mode before the first
 * response; the quit check asks the job, and the remaining hooks accept their input unchanged.
 */
#include "snapshot/LiveBrowseCallBack.h"

#include "framework/BrowseJobInfo.h"
#include "framework/BrowseResponseHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr int64_t kEndOfAnswer = 5;

}  // namespace

LiveBrowseCallBack::LiveBrowseCallBack(BrowseResponseHandler* handler, BrowseJobInfo* job)
    : m_handler(handler), m_job(job) {
    if (m_handler != nullptr) m_handler->SetIsLiveBrowse(true);
}

KeskError LiveBrowseCallBack::ProcessResponse(databrowse::BrowseResponse& response) {
    // Set ahead of the test below, so a response that is not relayed, such as one of type 5, is
    // marked too.
    response.set(databrowse::BrowseResponse::kLiveMarker, 1);
    if (response.get(databrowse::BrowseResponse::kResponseType) == kEndOfAnswer || m_handler == nullptr) {
        return KeskError();
    }
    // A response the requester's stream refuses does not stop the remote browse.
    (void)m_handler->HandleBrowseResponse(response);
    return KeskError();
}

KeskError LiveBrowseCallBack::PreProcessIndexingRequest(databrowse::BrowseRequest&) { return KeskError(); }

KeskError LiveBrowseCallBack::PostProcessResponse() { return KeskError(); }

KeskError LiveBrowseCallBack::ProcessGenericResponse(KeskMessageBase&) { return KeskError(); }

// Without a job the answer is always false.
bool LiveBrowseCallBack::CheckQuitFlag() { return m_job != nullptr && m_job->ShouldQuitJob(); }

}  // namespace I2
