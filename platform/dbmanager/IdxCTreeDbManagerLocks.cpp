// The database manager's locks per job, and the free-space test of a compaction.
#include <sys/statvfs.h>

#include <chrono>

#include "base/ConfigLoader.h"
#include "base/IdxFileUtils.h"
#include "dbmanager/IdxCTreeDbManager.h"

namespace I2 {

namespace {

constexpr int kDefaultReplaceWaitSeconds = 30;

}  // namespace

// Callers hold m_mutex. A database that nobody has locked has no entry in m_dbLocks, so a failed
// lookup already means no.
bool IdxCTreeDbManager::IsBeingReplacedLocked(const std::string& joinedName, std::optional<uint64_t> asker) const {
    auto database = m_dbLocks.find(joinedName);
    if (database == m_dbLocks.end()) return false;
    for (const auto& [holder, kinds] : database->second) {
        // An empty asker compares unequal to every job number, so with std::nullopt any holder of
        // kind 1 counts.
        if (holder != asker && kinds.count(kLockWrite) != 0) return true;
    }
    return false;
}

KeskError IdxCTreeDbManager::lock(IdxApp* /*app*/, const db_params_t& params, uint64_t jobId, int kind,
                                  bool& granted, int /*option*/) {
    granted = false;
    if (kind != kLockJob && kind != kLockWrite && kind != kLockRequest) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown lock kind [%d]", kind);
    }
    // Names no database can have are refused: their joined name may be another database's ("a:b"
    // "c" joins as "a" "b:c" does), and the lock would be that database's.
    std::string path;
    KeskError err = GetDbPath(params, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string joinedName = JoinedName(params.dbGroup, params.dbName);
    MutexLock guard(m_mutex);
    std::map<uint64_t, std::set<int>>& holders = m_dbLocks[joinedName];
    bool othersHold = false;
    for (const auto& [holder, kinds] : holders) {
        if (holder != jobId && !kinds.empty()) othersHold = true;
    }
    // Kind 1 is refused by another job's lock of any kind, the other kinds only by another job's
    // kind 1. If job 7 holds kind 0, job 9 gets kind 2 but not kind 1, while job 7 may still add
    // kind 1 itself.
    if (kind == kLockWrite ? othersHold : IsBeingReplacedLocked(joinedName, jobId)) {
        if (holders.empty()) m_dbLocks.erase(joinedName);
        // A refusal is no error and does not wait: the caller must look at granted, not only at
        // the returned error.
        return KeskError();
    }
    // The kinds form a set, so asking again for a kind already held is granted but not counted; a
    // single unlock ends them all.
    holders[jobId].insert(kind);
    granted = true;
    return KeskError();
}

KeskError IdxCTreeDbManager::unlock(const std::string& dbGroup, const std::string& dbName, uint64_t jobId,
                                    bool& released, int /*option*/) {
    released = false;
    MutexLock guard(m_mutex);
    auto database = m_dbLocks.find(JoinedName(dbGroup, dbName));
    if (database == m_dbLocks.end()) return KeskError();
    auto holder = database->second.find(jobId);
    if (holder == database->second.end()) return KeskError();
    // Read before the erase below, which destroys the set of kinds.
    const bool replacing = holder->second.count(kLockWrite) != 0;
    database->second.erase(holder);
    if (database->second.empty()) m_dbLocks.erase(database);
    released = true;
    // The condition variable is shared by all databases, so every waiter is woken and checks its
    // own database again.
    if (replacing) m_dbLocksChanged.notify_all();
    return KeskError();
}

std::vector<int> IdxCTreeDbManager::GetLockKinds(const db_params_t& params, uint64_t jobId) const {
    MutexLock guard(m_mutex);
    auto database = m_dbLocks.find(JoinedName(params.dbGroup, params.dbName));
    if (database == m_dbLocks.end()) return {};
    auto holder = database->second.find(jobId);
    if (holder == database->second.end()) return {};
    return std::vector<int>(holder->second.begin(), holder->second.end());
}

KeskError IdxCTreeDbManager::WaitWhileBeingReplacedLocked(MutexLock& lock, const std::string& joinedName) {
    if (!IsBeingReplacedLocked(joinedName, std::nullopt)) return KeskError();
    int seconds = kDefaultReplaceWaitSeconds;
    (void)Utils::ConfigLoader().GetProperty("DB_REPLACE_WAIT_SECONDS", "", seconds);  // unset: the default
    // The deadline is fixed once, so wake-ups meant for other databases do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (IsBeingReplacedLocked(joinedName, std::nullopt)) {
        // A timeout alone is no failure: kind 1 may have ended just as the time ran out, so the
        // state is checked once more.
        if (lock.WaitUntil(m_dbLocksChanged, deadline) == std::cv_status::timeout &&
            IsBeingReplacedLocked(joinedName, std::nullopt)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Database [%s] is being replaced", joinedName.c_str());
        }
    }
    return KeskError();
}

bool IdxCTreeDbManager::IsSpaceAvailableForCompaction(const std::string& path, const std::string& /*clientName*/,
                                                      int factor) {
    uint64_t size = 0;
    // A size that cannot be read counts as no room.
    if (Utils::GetDirectorySize(path, size).IsError()) return false;
    long double available = 0;
    if (FreeSpaceProbe probe = m_freeSpaceProbe.load()) {
        available = static_cast<long double>(probe(path));
    } else {
        struct statvfs status;
        if (::statvfs(path.c_str(), &status) != 0) return false;
        // f_bavail counts blocks of f_frsize bytes open to unprivileged users; multiplying as long
        // double avoids integer overflow.
        available = static_cast<long double>(status.f_bavail) * static_cast<long double>(status.f_frsize);
    }
    // With size 2000 and factor 150, 3000 free bytes are needed, and exactly 3000 is enough. A
    // negative factor counts as 0.
    const long double needed = static_cast<long double>(size) * (factor < 0 ? 0 : factor) / 100;
    return available >= needed;
}

}  // namespace I2
