// IndexingJobInfo is the state one job (a backup's playback, a browse, a live update, a pruning)
// shares among the workers that serve it: its identity, its first failure, its quit flag, its
// timer and counters. The database manager's registry creates and finds it by identifier
// (IdxCTreeDbManager::GetJobInfo) and keeps it alive while its access count is above 0
// (AccessJobInfo holds one count for a scope).
//
// Threads: every operation is safe from any thread; texts and the timer are held under the
// object's mutex, flags and counters are atomic.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace I2 {

class IndexingJobInfo {
public:
    IndexingJobInfo(uint32_t jobType, std::string identifier, std::string dbGroup, std::string dbName,
                    uint64_t jobId);
    virtual ~IndexingJobInfo();

    IndexingJobInfo(const IndexingJobInfo&) = delete;
    IndexingJobInfo& operator=(const IndexingJobInfo&) = delete;

    virtual uint64_t GetJobId() const { return m_jobId.load(); }
    void SetJobId(uint64_t jobId) { m_jobId.store(jobId); }

    // The registry's name of a job: by job type and a text (session id, database name, ...), or
    // by job type, database, job id and backup type (kBackupTypeAdmitIntoCommittedImage left out).
    static std::string JobIdentifier(uint32_t jobType, const std::string& text);
    static std::string JobIdentifier(uint32_t jobType, const std::string& dbName, uint64_t jobId, uint32_t backupType);
    // What every JobIdentifier(jobType, dbName, jobId, backupType) starts with, whatever the backup type.
    static std::string JobIdentifierPrefix(uint32_t jobType, const std::string& dbName, uint64_t jobId);

    uint32_t GetJobType() const { return m_jobType; }
    const std::string& GetIdentifier() const { return m_identifier; }

    // True once the job's quit flag is set or the service shuts down.
    bool ShouldQuitJob() const;
    // The failure of work that stopped because its job is to quit (1003).
    static KeskError QuitError(const FXCodeLocation& where);
    // The service's shut-down flag, given by the registry that holds the job; it outlives the job.
    // A job outside any registry has none and quits on its own flag only.
    void SetShutDownFlag(const std::atomic<bool>* shutDown) { m_shutDown = shutDown; }
    void SetQuitFlag() { m_quit.store(true); }
    void ResetQuitFlag() { m_quit.store(false); }

    void UpdateLastAccessTime();
    int64_t GetLastAccessTime() const { return m_lastAccessTime.load(); }  // seconds since the epoch

    void IncrAccessCount();
    // Lowers the count; a job released by the registry is deleted when its count reaches 0, so
    // the caller must not touch it afterwards.
    void DecrAccessCount();
    int GetAccessCount() const { return m_accessCount.load(); }

    // The first failure stored is kept; later ones are dropped. Success when none.
    KeskError GetError() const;
    void SetError(const KeskError& error);

    // Seconds the job's timer has run since construction or the last ResetTimer: the time during
    // which at least one timed scope (IdxJobTimeController) of the job was open, the part of one
    // still open included. Streams of one job played at once count their common time once.
    double GetTime() const;
    // Back to 0; a scope still open goes on counting from now.
    void ResetTimer();
    // A timed scope opens and closes (IdxJobTimeController).
    void StartTimer();
    void StopTimer();

    std::string GetDbGroup() const;
    std::string GetDbName() const;
    std::string GetClientName() const;
    void SetDbGroup(const std::string& dbGroup);
    void SetDbName(const std::string& dbName);
    void SetClientName(const std::string& clientName);

    uint32_t GetOrbinNumber() const { return m_orbinNumber.load(); }
    void SetOrbinNumber(uint32_t orbinNumber) { m_orbinNumber.store(orbinNumber); }

    void IncrWorkerCount() { ++m_workerCount; }
    int DecrAndGetWorkerCount() { return --m_workerCount; }
    int GetWorkerCount() const { return m_workerCount.load(); }

    uint32_t GetNumOfSubclient() const { return m_numOfSubclient.load(); }
    void SetNumOfSubclient(uint32_t count) { m_numOfSubclient.store(count); }

    virtual void SetEndTime(uint32_t endTime) { m_endTime.store(endTime); }
    uint32_t GetEndTime() const { return m_endTime.load(); }

    bool WasDbSplit() const { return m_wasDbSplit.load(); }
    void SetWasDbSplit(bool wasSplit) { m_wasDbSplit.store(wasSplit); }
    // A new job counts as a successful split until told otherwise.
    bool IsSplitBackupsetSuccess() const { return m_splitSuccess.load(); }
    void SetSplitBackupsetStatus(bool success) { m_splitSuccess.store(success); }

private:
    friend class IdxCTreeDbManager;
    // Called by the registry when it forgets the job; deletes it now when nobody holds it.
    void Retire();

    // Orders every job's access count against its retirement, so that exactly one of the last
    // release and the retirement deletes it.
    static Mutex s_lifetimeMutex;

    const uint32_t m_jobType;
    const std::string m_identifier;
    std::atomic<uint64_t> m_jobId;
    std::atomic<bool> m_quit{false};
    const std::atomic<bool>* m_shutDown = nullptr;
    std::atomic<int64_t> m_lastAccessTime{0};
    // Changed under s_lifetimeMutex together with m_retired; read without it where a count is
    // only shown.
    std::atomic<int> m_accessCount{0};
    bool m_retired GUARDED_BY(s_lifetimeMutex) = false;
    std::atomic<uint32_t> m_orbinNumber{0};
    std::atomic<int> m_workerCount{0};
    std::atomic<uint32_t> m_numOfSubclient{0};
    std::atomic<uint32_t> m_endTime{0};
    std::atomic<bool> m_wasDbSplit{false};
    std::atomic<bool> m_splitSuccess{true};

    mutable Mutex m_mutex;
    KeskError m_error GUARDED_BY(m_mutex);
    std::chrono::steady_clock::duration m_timed GUARDED_BY(m_mutex){};  // of closed scopes
    std::chrono::steady_clock::time_point m_timerStart GUARDED_BY(m_mutex);  // while scopes are open
    int m_openTimedScopes GUARDED_BY(m_mutex) = 0;
    std::string m_dbGroup GUARDED_BY(m_mutex);
    std::string m_dbName GUARDED_BY(m_mutex);
    std::string m_clientName GUARDED_BY(m_mutex);
};

// Holds one access count of a job information for its own life (nothing when given null). A hold
// taken by the registry (IdxCTreeDbManager::HoldJobInfo) is adopted: the count was raised under
// the registry's lock, before any other thread could release the job. Movable, so the hold can
// change owner; reset lets go early.
class AccessJobInfo {
public:
    AccessJobInfo() = default;
    explicit AccessJobInfo(IndexingJobInfo* jobInfo) : m_jobInfo(jobInfo) {
        if (m_jobInfo != nullptr) m_jobInfo->IncrAccessCount();
    }
    // Takes over a count already raised for jobInfo.
    struct AdoptCount {};
    AccessJobInfo(IndexingJobInfo* jobInfo, AdoptCount) : m_jobInfo(jobInfo) {}
    ~AccessJobInfo() { reset(); }
    AccessJobInfo(AccessJobInfo&& other) noexcept : m_jobInfo(other.m_jobInfo) { other.m_jobInfo = nullptr; }
    AccessJobInfo& operator=(AccessJobInfo&& other) noexcept {
        if (this != &other) {
            reset();
            m_jobInfo = other.m_jobInfo;
            other.m_jobInfo = nullptr;
        }
        return *this;
    }
    AccessJobInfo(const AccessJobInfo&) = delete;
    AccessJobInfo& operator=(const AccessJobInfo&) = delete;

    IndexingJobInfo* get() const { return m_jobInfo; }
    // Lets go of the hold; the job information may be gone afterwards.
    void reset() {
        IndexingJobInfo* held = m_jobInfo;
        m_jobInfo = nullptr;
        if (held != nullptr) held->DecrAccessCount();
    }

private:
    IndexingJobInfo* m_jobInfo = nullptr;
};

// Runs a job's timer for its own life, so that GetTime adds up the time spent in such scopes.
class IdxJobTimeController {
public:
    explicit IdxJobTimeController(IndexingJobInfo* jobInfo) : m_jobInfo(jobInfo) {
        if (m_jobInfo != nullptr) m_jobInfo->StartTimer();
    }
    ~IdxJobTimeController() {
        if (m_jobInfo != nullptr) m_jobInfo->StopTimer();
    }
    IdxJobTimeController(const IdxJobTimeController&) = delete;
    IdxJobTimeController& operator=(const IdxJobTimeController&) = delete;

private:
    IndexingJobInfo* m_jobInfo;
};

}  // namespace I2
