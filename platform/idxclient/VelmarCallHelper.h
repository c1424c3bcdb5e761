// VelmarCallHelper is the process's channel to the management server. This stand-in sends
// nothing: it records every request in order (an outbox that tests and the host read) and
// answers from a script: for each request class, the answers queued for it in order, then its
// standing answer; a class without either gets failure 1001 "The management server did not answer".
// The property updates and status calls are recorded as calls, in order, and succeed unless a
// failure was queued for their kind.
//
// Threads: every operation is safe from any thread.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "messages/KeskMessageBase.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace I2::Utils {

class VelmarCallHelper {
public:
    // The process's helper; the flag is accepted for the callers' sake.
    static VelmarCallHelper* Instance(bool unused);

    // Records req and fills resp with the scripted answer of req's class.
    KeskError request(const KeskMessageBase& req, KeskMessageBase& resp);

    // The calls other than requests, as recorded.
    static constexpr const char* kPostCompactionOperation = "PostCompactionOperation";
    static constexpr const char* kCompactionStatus = "CompactionStatus";
    struct Call {
        std::string kind;
        std::string dbName, dbGroup;
        int64_t value = 0;  // the status of a post-compaction operation; 1 or 0 for a compaction's success
    };
    // Sets the post-compaction-operation property of the database (status 1: compacted with
    // pruning for the first time, 2 and 3: the outcome of a backup-set split).
    KeskError UpdatePostCompactionOperation(const std::string& dbName, const std::string& dbGroup, int status);
    // Reports a compaction's outcome; answer is cleared (the server's acknowledgement is empty).
    KeskError SendCompactionStatus(bool success, const std::string& dbName, KeskMessageBase& answer);
    std::vector<Call> GetCalls() const;
    // One failure for the next call of the kind.
    void QueueCallFailure(const std::string& kind, int errNo);

    // Reports that the synthetic full of job qualified only count system-state items for the
    // subclient (a request of its own, answered as the script says); 1001 unless the answer's
    // error code is 0.
    KeskError ReportSystemStateAnomaly(const std::string& subclientGuid, uint64_t jobId, uint64_t count);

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
    mutable Mutex m_mutex;
    std::vector<KeskMessageBase> m_requests GUARDED_BY(m_mutex);
    std::map<uint32_t, std::deque<Answer>> m_queued GUARDED_BY(m_mutex);
    std::map<uint32_t, KeskMessageBase> m_standing GUARDED_BY(m_mutex);
    std::vector<Call> m_calls GUARDED_BY(m_mutex);
    std::map<std::string, std::deque<int>> m_callFailures GUARDED_BY(m_mutex);

    KeskError RecordCall(Call call);
};

// Sets the pending cause eventId of the kind given (1 a synthetic full's, 2 a system-state
// anomaly's) on the job at the management server; 1001 unless the answer's error code is 0.
KeskError NoParamSetPendingCause(uint64_t jobId, int kind, uint32_t eventId);

// Runs the application manager's stored procedure chosen by classHash (the class of req) on the
// management server: through the helper's request, so the script answers it.
KeskError ExecuteAppMgrSP(uint32_t classHash, const KeskMessageBase& req, KeskMessageBase& resp);

}  // namespace I2::Utils
