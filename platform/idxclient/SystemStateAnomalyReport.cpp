// The report of a synthetic full's system-state shortfall, sent through the helper's request.
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

namespace I2::Utils {

// Reports to the management server how many system-state items a job fell short by, using the
// helper's own request. That method takes m_mutex itself, so the lock must not be held on the way
// in.
KeskError VelmarCallHelper::ReportSystemStateAnomaly(const std::string& subclientGuid, uint64_t jobId, uint64_t count) {
    App::SystemStateAnomalyReq report;
    report.set(App::SystemStateAnomalyReq::kSubclientGuid, subclientGuid);
    report.set(App::SystemStateAnomalyReq::kJob, static_cast<int64_t>(jobId));
    report.set(App::SystemStateAnomalyReq::kCount, static_cast<int64_t>(count));
    App::GenericResp answer;
    KeskError err = request(report, answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A missing error code is treated like a non-zero one: the report counts as delivered only on
    // an explicit 0.
    if (!answer.has(App::GenericResp::kErrorCode) || answer.get(App::GenericResp::kErrorCode) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "The management server refused the system state report of job [%llu]",
                                       static_cast<unsigned long long>(jobId));
    }
    return KeskError();
}

}  // namespace I2::Utils
