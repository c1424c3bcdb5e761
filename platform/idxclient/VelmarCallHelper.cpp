#include "idxclient/VelmarCallHelper.h"

namespace I2::Utils {

VelmarCallHelper* VelmarCallHelper::Instance(bool /*unused*/) {
    static VelmarCallHelper instance;
    return &instance;
}

KeskError VelmarCallHelper::request(const KeskMessageBase& req, KeskMessageBase& resp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(req);
    auto queued = m_queued.find(req.getTagID());
    if (queued != m_queued.end() && !queued->second.empty()) {
        Answer answer = std::move(queued->second.front());
        queued->second.pop_front();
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued[requestClassHash].push_back(Answer{answer, 0});
}

void VelmarCallHelper::QueueFailure(uint32_t requestClassHash, int errNo) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued[requestClassHash].push_back(Answer{KeskMessageBase(), errNo});
}

void VelmarCallHelper::SetStandingAnswer(uint32_t requestClassHash, const KeskMessageBase& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_standing[requestClassHash] = answer;
}

std::vector<KeskMessageBase> VelmarCallHelper::GetRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void VelmarCallHelper::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_queued.clear();
    m_standing.clear();
}

}  // namespace I2::Utils
