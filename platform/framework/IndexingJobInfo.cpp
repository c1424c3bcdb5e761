/*
 * Holds what the threads working on one job share: its identity, quit and error status, time
 * spent, and the access count that decides when the object deletes itself. Users bracket their
 * work with IncrAccessCount and DecrAccessCount, and Retire announces that the job is finished
 * with. The object goes once it is retired and its count is 0, whichever comes last, so it must
 * have been created with new. The count and the retired flag are changed under a static mutex,
 * names, error and timer under the object's own.
 */
#include "framework/IndexingJobInfo.h"

#include "indexdb/IndexTables.h"

#include <ctime>

namespace I2 {

// Static because it guards the decision to delete: a mutex inside the object would disappear with
// it.
Mutex IndexingJobInfo::s_lifetimeMutex;

IndexingJobInfo::IndexingJobInfo(uint32_t jobType, std::string identifier, std::string dbGroup, std::string dbName,
                                 uint64_t jobId)
    : m_jobType(jobType),
      m_identifier(std::move(identifier)),
      m_jobId(jobId),
      m_timerStart(std::chrono::steady_clock::now()),
      m_dbGroup(std::move(dbGroup)),
      m_dbName(std::move(dbName)) {
    UpdateLastAccessTime();
}

IndexingJobInfo::~IndexingJobInfo() = default;

std::string IndexingJobInfo::JobIdentifier(uint32_t jobType, const std::string& text) {
    return std::to_string(jobType) + ":" + text;
}

std::string IndexingJobInfo::JobIdentifier(uint32_t jobType, const std::string& dbName, uint64_t jobId,
                                           uint32_t backupType) {
    // The flag bit is masked out, so a job has the same identifier with and without it: type 2,
    // database "db1", job 7 and backup type 0 give "2:db1:7:0" either way.
    return JobIdentifierPrefix(jobType, dbName, jobId) + std::to_string(backupType & ~kBackupTypeAdmitIntoCommittedImage);
}

std::string IndexingJobInfo::JobIdentifierPrefix(uint32_t jobType, const std::string& dbName, uint64_t jobId) {
    // The closing colon keeps job 7 from matching job 71: "2:db1:7:" is no prefix of "2:db1:71:0".
    return std::to_string(jobType) + ":" + dbName + ":" + std::to_string(jobId) + ":";
}

bool IndexingJobInfo::ShouldQuitJob() const {
    return m_quit.load() || (m_shutDown != nullptr && m_shutDown->load());
}

KeskError IndexingJobInfo::QuitError(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, 1003, "Service shutdown or quit recived");
}

void IndexingJobInfo::UpdateLastAccessTime() { m_lastAccessTime.store(static_cast<int64_t>(std::time(nullptr))); }

void IndexingJobInfo::IncrAccessCount() {
    MutexLock lock(s_lifetimeMutex);
    ++m_accessCount;
}

void IndexingJobInfo::DecrAccessCount() {
    bool deleteNow = false;
    {
        MutexLock lock(s_lifetimeMutex);
        if (m_accessCount.load() > 0) --m_accessCount;
        deleteNow = m_retired && m_accessCount.load() == 0;
    }
    // Done after the lock is released, and as the last step, since no member may be touched
    // afterwards. The caller's pointer may be dangling once this method returns.
    if (deleteNow) delete this;
}

void IndexingJobInfo::Retire() {
    bool deleteNow = false;
    {
        MutexLock lock(s_lifetimeMutex);
        m_retired = true;
        // With two users left, nothing is deleted here; the second DecrAccessCount does it.
        deleteNow = m_accessCount.load() == 0;
    }
    if (deleteNow) delete this;
}

KeskError IndexingJobInfo::GetError() const {
    MutexLock lock(m_mutex);
    return m_error;
}

void IndexingJobInfo::SetError(const KeskError& error) {
    MutexLock lock(m_mutex);
    // The first error is kept; later ones, often its consequences, do not replace it.
    if (m_error.IsSuccess()) m_error = error;
}

double IndexingJobInfo::GetTime() const {
    MutexLock lock(m_mutex);
    std::chrono::steady_clock::duration timed = m_timed;
    // Adds the stretch still running, so the time can be read while scopes are open.
    if (m_openTimedScopes > 0) timed += std::chrono::steady_clock::now() - m_timerStart;
    return std::chrono::duration<double>(timed).count();
}

void IndexingJobInfo::ResetTimer() {
    MutexLock lock(m_mutex);
    m_timed = std::chrono::steady_clock::duration::zero();
    m_timerStart = std::chrono::steady_clock::now();
}

void IndexingJobInfo::StartTimer() {
    MutexLock lock(m_mutex);
    // Only the outermost scope starts the clock, so overlapping work counts once: scopes from 0 to
    // 5 s and from 3 to 8 s add up to 8 s, not 10.
    if (m_openTimedScopes++ == 0) m_timerStart = std::chrono::steady_clock::now();
}

void IndexingJobInfo::StopTimer() {
    MutexLock lock(m_mutex);
    // A stop without a start is ignored; the scope count never falls below 0.
    if (m_openTimedScopes == 0) return;
    if (--m_openTimedScopes == 0) m_timed += std::chrono::steady_clock::now() - m_timerStart;
}

std::string IndexingJobInfo::GetDbGroup() const {
    MutexLock lock(m_mutex);
    return m_dbGroup;
}

std::string IndexingJobInfo::GetDbName() const {
    MutexLock lock(m_mutex);
    return m_dbName;
}

std::string IndexingJobInfo::GetClientName() const {
    MutexLock lock(m_mutex);
    return m_clientName;
}

void IndexingJobInfo::SetDbGroup(const std::string& dbGroup) {
    MutexLock lock(m_mutex);
    m_dbGroup = dbGroup;
}

void IndexingJobInfo::SetDbName(const std::string& dbName) {
    MutexLock lock(m_mutex);
    m_dbName = dbName;
}

void IndexingJobInfo::SetClientName(const std::string& clientName) {
    MutexLock lock(m_mutex);
    m_clientName = clientName;
}

}  // namespace I2
