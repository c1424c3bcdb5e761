// VelmarCallHelper is the process's channel to the management server. This stand-in sends
// nothing: it records every request in order (an outbox that tests and the host read) and
// answers from a script: for each request class, the answers queued for it in order, then its
// standing answer; a class without either gets failure 1001 "The management server did not answer".
//
// Threads: every operation is safe from any thread.
#pragma once

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace I2::Utils {

class VelmarCallHelper {
public:
    // The process's helper; the flag is accepted for the callers' sake.
    static VelmarCallHelper* Instance(bool unused);

    // Records req and fills resp with the scripted answer of req's class.
    KeskError request(const KeskMessageBase& req, KeskMessageBase& resp);

    // --- Script and outbox.
    // One answer for the next request of the class (answers queue in order).
    void QueueAnswer(uint32_t requestClassHash, const KeskMessageBase& answer);
    // One failure for the next request of the class.
    void QueueFailure(uint32_t requestClassHash, int errNo);
    // The answer for every request of the class once the queued ones are used.
    void SetStandingAnswer(uint32_t requestClassHash, const KeskMessageBase& answer);
    std::vector<KeskMessageBase> GetRequests() const;
    // Forgets requests and script.
    void Reset();

private:
    VelmarCallHelper() = default;

    struct Answer {
        KeskMessageBase message;
        int errNo = 0;  // 0: answer with message
    };
    mutable std::mutex m_mutex;
    std::vector<KeskMessageBase> m_requests;                    // guarded by m_mutex
    std::map<uint32_t, std::deque<Answer>> m_queued;            // guarded by m_mutex
    std::map<uint32_t, KeskMessageBase> m_standing;             // guarded by m_mutex
};

}  // namespace I2::Utils
