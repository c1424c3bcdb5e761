// DbCache is what the database manager keeps of one index database while the process knows it:
// its directory, a copy of its properties (Indexing::DbProps), its version, the claims that keep
// two threads from upgrading or compacting it at once, the accessible and valid flags, the
// connection counts, the cache lock and the job-end processing lock, and the bookkeeping of its
// views (the known view keys with their types, one view cache per key, the view directories
// being upgraded).
//
// Ownership: the manager owns every DbCache and never frees one while the process may hold a
// pointer to it (a removed database's cache is retired, not freed, and serves the database again
// when it is opened again: one cache, so one set of claims, per database); callers borrow.
// Threads: every operation is safe from any thread. The cache lock (GetCacheLock) is the callers'
// lock for checking, creating, opening and registering a view as one step; the members below are
// GUARDED_BY the object's own mutex, which is never held while calling out.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "messages/MessageClasses.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace I2 {

class DbViewCache;

class DbCache {
public:
    DbCache(std::string path, const Indexing::DbProps& props);
    ~DbCache();

    DbCache(const DbCache&) = delete;
    DbCache& operator=(const DbCache&) = delete;

    // The database directory.
    const std::string& GetPath() const { return m_path; }

    // A copy of the properties.
    Indexing::DbProps GetDbProps() const;
    // Replaces the properties in memory; UpdateDBPropsOnDisk writes them.
    void SetDbProps(const Indexing::DbProps& props);
    // Writes the properties to the database directory, atomically. Writes of one cache land in
    // the order of the changes they carry: the file never goes back to older properties.
    KeskError UpdateDBPropsOnDisk();
    // Changes the properties in memory and writes them, as one step against every other change
    // of this cache's properties (nothing another thread changes in between is lost). Another
    // process may write the same file (a compaction beside a playback): its properties, when it
    // wrote since this cache last read or wrote them, are taken as they are on disk, with this
    // cache's changes not written yet made again on them, before change. change runs under the
    // cache's own mutex: it must not call back into the cache.
    KeskError ChangeDbProps(const std::function<void(Indexing::DbProps&)>& change);
    // Records now (Clock::Now) as the time of the last full folder-size computation in the
    // properties and writes them to disk.
    KeskError UpdateLastFullSizeComputationTime();
    // Records now (Clock::Now) as the time of the last retention routine, with no items added
    // since, in the properties and writes them to disk.
    KeskError UpdateLastRetentionRoutineTime();
    // The change that UpdateLastFullSizeComputationTime writes, for a caller that writes it with others.
    static void StampFullSizeComputation(Indexing::DbProps& props);

    uint32_t GetDbVersion() const { return m_version.load(); }
    // Records the database's version, in memory and as dbVersion in the properties on disk, so that
    // the next process reads it back. The version in memory holds even when the write fails.
    KeskError SetDbVersion(uint32_t version);

    // One thread at a time upgrades the database: true for the thread that gets the claim, false
    // while it is held.
    bool CheckAndSetBeingUpgraded();
    void ClearBeingUpgraded() { m_beingUpgraded.store(false); }
    bool IsBeingUpgraded() const { return m_beingUpgraded.load(); }
    bool SetUnderCompaction();  // same rule as the upgrade claim
    void ClearUnderCompaction() { m_underCompaction.store(false); }
    bool IsUnderCompaction() const { return m_underCompaction.load(); }

    // False: writes to the database are refused (1003 "Access denied").
    bool GetAccessible() const { return m_accessible.load(); }
    void SetAccessible(bool accessible) { m_accessible.store(accessible); }
    bool GetIsValid() const { return m_valid.load(); }
    void SetIsValid(bool valid) { m_valid.store(valid); }

    // Held while a view is checked, created, opened and registered; nothing done under it takes it
    // again.
    Mutex& GetCacheLock() RETURN_CAPABILITY(m_cacheLock) { return m_cacheLock; }
    // Held for the whole of a job's post-commit work. Re-entrant: the post-commit work takes it
    // again for its stub resolution and its job statistics, and a caller that already holds it
    // for a job's end may run either.
    RecursiveMutex& GetJobEndProcessingLock() RETURN_CAPABILITY(m_jobEndLock) { return m_jobEndLock; }

    // --- Connections per mode (0 read, 1 write), counted by the manager.
    int GetConnectionCount(int mode) const;
    int GetTotalConnectionCount() const;

    // --- Views. A view key is "<view id>*<component id>".
    bool ViewIdComponentIdExists(const std::string& viewKey) const;
    // Records the key with its view type in the properties' view list (persist with UpdateDBPropsOnDisk).
    KeskError AddViewIdComponentId(const std::string& viewKey, int viewType);
    // Forgets the key, its view cache and its entry in the properties.
    void RemoveViewIdComponentId(const std::string& viewKey);
    // The view cache of the key; null when none.
    DbViewCache* GetViewCache(const std::string& viewKey) const;
    // Registers a view cache for the key, keeping the cache's own copy of what the given one says
    // (the given object may be owned by a view that is closed later). An existing one is kept.
    DbViewCache* AddViewCache(const std::string& viewKey, const DbViewCache* viewCache);
    // Drops what the view caches learnt of the rows (DbViewCache::ForgetLearntRows): the database
    // may have been removed and made anew.
    void ForgetLearntRows();
    bool IsDbViewBeingUpgraded(const std::string& viewDir) const;
    void AddDbViewToUpgradeList(const std::string& viewDir);
    void RemoveDbViewFromUpgradeList(const std::string& viewDir);
    // The views of the properties (Indexing::DbView), in their order.
    std::vector<Indexing::DbView> GetViews() const;
    // The view of that id; false when the properties have none (or it has no component).
    bool GetViewInfo(const std::string& viewId, Indexing::DbView& view) const;
    bool ViewIdExists(const std::string& viewId) const;

    // Whether the backup set holds stubs: 0 not known yet, 1 stubs present, 2 none. Kept in memory.
    int GetStubPresentStatus() const { return m_stubPresentStatus.load(); }
    KeskError SetStubPresentStatus(int status);

    // Sets or clears the request for a block-level synthetic-full check at the next job commit
    // (checkForBlockLevelSynthFullDataDrop) in the properties and writes them to disk.
    KeskError UpdateCheckForBlockLevelSynthFullDataDrop(bool check);

    // --- What a backup job's commit records of it (in memory, except the load).
    struct LastPlayedJobInfo {
        uint64_t jobId = 0;
        uint32_t logAfileCtime = 0;
        uint64_t addedItems = 0;
        uint32_t startTime = 0;
        bool fullOrSynthFull = false;
    };
    // The last played job of an application GUID; a later call for the same GUID replaces it.
    void UpdateLastPlayedJobInfo(uint64_t jobId, uint32_t logAfileCtime, const std::string& appGuid,
                                 uint64_t addedItems, uint32_t startTime, bool fullOrSynthFull);
    // False when no job of appGuid was recorded.
    bool GetLastPlayedJobInfo(const std::string& appGuid, LastPlayedJobInfo& info) const;
    // Adds a job's added items and playback seconds to the database's totals, in memory; a committed
    // job counts. (The items added since the last compaction, compactionAuxCounter, are raised by the
    // commit in the same write of the properties that counts the index's items.)
    void UpdatePlaybackTime(uint64_t addedItems, double seconds, bool jobCommitted);
    void GetPlaybackTime(uint64_t& addedItems, double& seconds, uint64_t& committedJobs) const;
    // Adds count to the archive files aged since the last compaction (afilesAgedSinceCompaction)
    // and writes the properties to disk.
    KeskError UpdateAgedAfilesCount(uint32_t count);
    // Sets the database's load (dbLoad) in the properties; UpdateDBPropsOnDisk writes it.
    void UpdateDBLoad(int load);

private:
    friend class IdxCTreeDbManager;
    KeskError IncrConnection(int mode);
    KeskError DecrConnection(int mode);
    // Changes the properties in memory only; the next write carries the change, made again on
    // another process's properties when it wrote meanwhile.
    void ChangeInMemory(std::function<void(Indexing::DbProps&)> change) REQUIRES(m_mutex);
    // The properties as they are on disk now (a database read from its directory), in memory.
    void LoadedFromDisk(const Indexing::DbProps& props);

    const std::string m_path;
    std::atomic<uint32_t> m_version{0};
    std::atomic<bool> m_beingUpgraded{false};
    std::atomic<bool> m_underCompaction{false};
    std::atomic<bool> m_accessible{true};
    std::atomic<bool> m_valid{true};
    std::atomic<int> m_stubPresentStatus{0};
    Mutex m_cacheLock;
    RecursiveMutex m_jobEndLock;
    // Held from taking the properties to write until they are on disk, so that two writes cannot
    // land in the opposite order of the changes they carry. Taken before m_mutex, never inside it.
    Mutex m_propsWriteLock ACQUIRED_BEFORE(m_mutex);
    // The properties as this cache last read them from disk or wrote them, serialized: a file that
    // says otherwise was written by another process since.
    std::string m_seenOnDisk GUARDED_BY(m_propsWriteLock);

    mutable Mutex m_mutex;
    Indexing::DbProps m_props GUARDED_BY(m_mutex);
    // The changes made to m_props in memory since it was last written, in order.
    std::vector<std::function<void(Indexing::DbProps&)>> m_unwritten GUARDED_BY(m_mutex);
    int m_connections[2] GUARDED_BY(m_mutex) = {0, 0};
    std::map<std::string, std::unique_ptr<DbViewCache>> m_viewCaches GUARDED_BY(m_mutex);
    std::set<std::string> m_upgradingViewDirs GUARDED_BY(m_mutex);
    std::map<std::string, LastPlayedJobInfo> m_lastPlayedJobs GUARDED_BY(m_mutex);
    uint64_t m_playbackItems GUARDED_BY(m_mutex) = 0;
    double m_playbackSeconds GUARDED_BY(m_mutex) = 0;
    uint64_t m_playbackJobs GUARDED_BY(m_mutex) = 0;
};

}  // namespace I2
