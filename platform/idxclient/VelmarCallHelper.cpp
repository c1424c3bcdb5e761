/*
 * Answers management-server requests inside the process, from answers set beforehand, and keeps a
 * record of what was asked. Messages go through request, which looks for an answer by the
 * request's class; the named operations go through RecordCall, which succeeds unless a failure is
 * queued for their kind. Both roads share one instance and one mutex.
 */
#include "idxclient/VelmarCallHelper.h"

namespace I2::Utils {

VelmarCallHelper* VelmarCallHelper::Instance(bool /*unused*/) {
    static VelmarCallHelper instance;
    return &instance;
}

KeskError VelmarCallHelper::request(const KeskMessageBase& req, KeskMessageBase& resp) {
    MutexLock lock(m_mutex);
    // Recorded before an answer is looked up, so GetRequests also shows the requests that failed.
    m_requests.push_back(req);
    auto queued = m_queued.find(req.getTagID());
    if (queued != m_queued.end() && !queued->second.empty()) {
        // A queued answer serves one request, a standing one any number: with A and B queued and S
        // standing, four requests get A, B, S, S.
        Answer answer = std::move(queued->second.front());
        queued->second.pop_front();
        // A failure leaves resp untouched.
        if (answer.errNo != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, answer.errNo, "The management server refused [%s]",
                                           req.getClassName().c_str());
        }
        resp = answer.message;
        return KeskError();
    }
    auto standing = m_standing.find(req.getTagID());
    if (standing != m_standing.end()) {
        resp = standing->second;
        return KeskError();
    }
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The management server did not answer [%s]",
                                   req.getClassName().c_str());
}

void VelmarCallHelper::QueueAnswer(uint32_t requestClassHash, const KeskMessageBase& answer) {
    MutexLock lock(m_mutex);
    m_queued[requestClassHash].push_back(Answer{answer, 0});
}

void VelmarCallHelper::QueueFailure(uint32_t requestClassHash, int errNo) {
    MutexLock lock(m_mutex);
    // errNo must not be 0, which request reads as a normal answer and would hand out the empty
    // message.
    m_queued[requestClassHash].push_back(Answer{KeskMessageBase(), errNo});
}

void VelmarCallHelper::SetStandingAnswer(uint32_t requestClassHash, const KeskMessageBase& answer) {
    MutexLock lock(m_mutex);
    m_standing[requestClassHash] = answer;
}

std::vector<KeskMessageBase> VelmarCallHelper::GetRequests() const {
    MutexLock lock(m_mutex);
    return m_requests;
}

KeskError VelmarCallHelper::RecordCall(Call call) {
    MutexLock lock(m_mutex);
    // Copied first, because the move on the next line may empty call.kind.
    const std::string kind = call.kind;
    m_calls.push_back(std::move(call));
    auto failures = m_callFailures.find(kind);
    if (failures == m_callFailures.end() || failures->second.empty()) return KeskError();
    // Each queued failure is spent on one call of its kind; later calls succeed again.
    const int errNo = failures->second.front();
    failures->second.pop_front();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, errNo, "The management server refused [%s]", kind.c_str());
}

KeskError VelmarCallHelper::UpdatePostCompactionOperation(const std::string& dbName, const std::string& dbGroup,
                                                          int status) {
    KeskError err = RecordCall(Call{kPostCompactionOperation, dbName, dbGroup, status});
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError VelmarCallHelper::SendCompactionStatus(bool success, const std::string& dbName, KeskMessageBase& answer) {
    // Nothing fills the answer afterwards, so the caller gets it empty on success and on failure
    // alike.
    answer.clearAll();
    KeskError err = RecordCall(Call{kCompactionStatus, dbName, "", success ? 1 : 0});
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

std::vector<VelmarCallHelper::Call> VelmarCallHelper::GetCalls() const {
    MutexLock lock(m_mutex);
    return m_calls;
}

void VelmarCallHelper::QueueCallFailure(const std::string& kind, int errNo) {
    MutexLock lock(m_mutex);
    m_callFailures[kind].push_back(errNo);
}

KeskError ExecuteAppMgrSP(uint32_t classHash, const KeskMessageBase& req, KeskMessageBase& resp) {
    // A mismatch is refused before the request is sent, so it neither enters the record nor uses
    // up a queued answer.
    if (req.getTagID() != classHash) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No stored procedure for class [0x%x] of request [%s]", classHash,
                                       req.getClassName().c_str());
    }
    KeskError err = VelmarCallHelper::Instance(false)->request(req, resp);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void VelmarCallHelper::Reset() {
    // Everything is cleared under one lock, so no request meets a half-cleared state, such as a
    // standing answer outliving the queue.
    MutexLock lock(m_mutex);
    m_calls.clear();
    m_callFailures.clear();
    m_requests.clear();
    m_queued.clear();
    m_standing.clear();
}

}  // namespace I2::Utils
