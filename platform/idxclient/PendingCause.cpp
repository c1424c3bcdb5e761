// The pending cause of a job, set at the management server through the helper's request.
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

namespace I2::Utils {

// Sets the pending cause of one job at the management server and folds the reply into a single
// result. A failed request is returned with this place pushed onto it.
KeskError NoParamSetPendingCause(uint64_t jobId, int kind, uint32_t eventId) {
    App::SetPendingCauseReq request;
    request.set(App::SetPendingCauseReq::kJob, static_cast<int64_t>(jobId));
    request.set(App::SetPendingCauseReq::kKind, static_cast<int64_t>(kind));
    request.set(App::SetPendingCauseReq::kEventId, static_cast<int64_t>(eventId));
    App::GenericResp answer;
    KeskError err = VelmarCallHelper::Instance(false)->request(request, answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    // An answer without an error code counts as a refusal, so success takes an explicit 0.
    if (!answer.has(App::GenericResp::kErrorCode) || answer.get(App::GenericResp::kErrorCode) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to set pending cause [0x%X] for job [%llu]", eventId,
                                       static_cast<unsigned long long>(jobId));
    }
    return KeskError();
}

}  // namespace I2::Utils
