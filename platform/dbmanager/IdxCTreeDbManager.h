// IdxCTreeDbManager is the process's one database manager (IdxDbManager is the same object): it
// owns the two worker pools (the database pool, and the non-database pool for work that spans
// databases), runs the consistency check that hands a request's work item to its worker, keeps a
// DbCache per known database with its connection counts, the registry of job information, the
// count of logs still to play per database, the reconstruction state, the database mutexes and
// the shut-down flag.
//
// Pool sizes come from the configuration keys "DB_POOL_THREADS" and "NON_DB_POOL_THREADS"
// (default: the number of cores), read when a pool is first asked for. They bound the threads: a
// pool starts a thread only for work that finds none free (KeskThreadPool.h).
//
// Ownership: the manager owns pools, caches and job information; callers borrow them. A cache or
// a job information stays valid while the process may hold it (see RemoveDatabase, ReleaseJobInfo).
// Threads: every operation is safe from any thread; Reset is for tests and the host only.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "dbmanager/DbConsistencyCheckItem.h"
#include "dbmanager/DbParams.h"
#include "dbmanager/KeskThreadPool.h"
#include "framework/IndexingJobInfo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KeskMessageBase;
namespace Indexing {
class DbProps;
class GetArchFileInfoForJobs;
}

namespace I2 {

class BrowseJobInfo;
class CheckpointCatalog;
class DbCache;
class IdxApp;

class IdxCTreeDbManager {
public:
    static IdxCTreeDbManager* Instance();
    virtual ~IdxCTreeDbManager();

    IdxCTreeDbManager(const IdxCTreeDbManager&) = delete;
    IdxCTreeDbManager& operator=(const IdxCTreeDbManager&) = delete;

    // --- Pools.
    KeskThreadPool* GetDbPool();
    KeskThreadPool* GetNonDbPool();
    // Stops the pools made so far and makes none: a process that ends after one request does not
    // start a pool of threads only to stop it.
    void StopPools();

    // Pool function: checks the database an item (DbConsistencyCheckItem*) names and hands it, or
    // what it carries, to its worker (rules in DbConsistencyCheckItem.h). Always returns null.
    static void* CheckDbConsistencyAndHandle(void* item);
    // The playback subsystem's maker of its work item; without one, playback items are refused.
    void SetPlayBackParamFactory(PlayBackParamFactory factory);
    // The browse subsystem's maker of the job information of browse jobs (job types 2 and 3), so
    // that a browse job carries what the system keeps with it (its version filters); without one,
    // or when it returns null, a plain BrowseJobInfo is made.
    typedef BrowseJobInfo* (*BrowseJobInfoFactory)(uint32_t jobType, const std::string& identifier,
                                                   const std::string& dbGroup, const std::string& dbName,
                                                   uint64_t jobId);
    void SetBrowseJobInfoFactory(BrowseJobInfoFactory factory);

    // Deletes the waiting consistency-check items of the database "group:name" that serve the
    // session sessionId; returns how many.
    size_t ClearPendingRequestForSession(const std::string& joinedName, const std::string& sessionId);

    // --- Shut-down.
    bool IsShutDownInitiated() const { return m_shutDown.load(); }
    // Polled by long work (view upgrades) to stop early.
    const std::atomic<bool>* GetShutDownCheckFlag() const { return &m_shutDown; }
    void InitiateShutDown() { m_shutDown.store(true); }
    int GetDbEngineType() const { return 1; }
    // The server's own client name.
    virtual std::string GetClientName() const;
    void SetClientName(const std::string& clientName);
    // The index directory.
    std::string GetIndexPath() const;

    // --- Databases.
    // True when the database directory holds properties or an index file: nothing may be created
    // over it.
    static bool HoldsIndex(const std::string& path);
    // The directory of a database: "<index dir>/<group>/<name>". 22 for a name that cannot be a
    // directory name.
    KeskError GetDbPath(const db_params_t& params, std::string& path) const;
    // Registers a new database: makes its directory, writes its properties and gives its cache,
    // holding one write connection. 17 when it is known already (cache then set to it), or when
    // its directory already holds properties or an index file (cache then null).
    KeskError Create(const db_params_t& params, const Indexing::DbProps& props, DbCache*& cache);
    // The error of a database whose directory holds an index but whose properties are missing or
    // do not read: the database is refused, never re-created.
    static constexpr int kDbPropsUnreadable = 1001;
    // The cache of a known database; a database not cached yet but found on disk is loaded.
    // 2 for an unknown database, kDbPropsUnreadable for one whose properties cannot be read.
    KeskError GetDbCache(const db_params_t& params, DbCache*& cache);
    bool IsDbCached(const db_params_t& params) const;
    // Fails when the database does not exist (neither cached nor on disk); a database refused for
    // its properties exists.
    virtual KeskError CheckDbExists(const db_params_t& params);
    // Reads the properties of a database (from its cache, or from disk).
    KeskError ReadDbProps(const db_params_t& params, Indexing::DbProps& props);
    // Writes the cached properties of the database "group:name" to disk; the database is loaded
    // when not cached yet. 22 for a name without the ":", 2 for an unknown database.
    KeskError FlushDbCache(const std::string& joinedName);
    // Writes props to the database's cache and to disk.
    KeskError FlushDbProps(const db_params_t& params, const Indexing::DbProps& props);
    // Counts an open (mode 0 read, 1 write); fails for an unknown database or another mode.
    KeskError IncrDbConnection(const db_params_t& params, int mode);
    // Counts a close; fails when no connection of the mode is counted. A database forgotten while
    // open (RemoveDatabase) is closed in the cache retired then.
    KeskError DecrDbConnection(const db_params_t& params, int mode);
    // Forgets the cache of a database; the files stay. A cache retired this way stays valid for
    // those that still hold it; the manager hands it out again once the database is opened again.
    KeskError RemoveDatabase(const std::string& dbGroup, const std::string& dbName);
    // Forgets the database; with deleteFiles its directory is removed as well.
    virtual KeskError RemoveDatabase(const db_params_t& params, bool deleteFiles);
    // 0 when the database "group:name" is unused (no connection, no log waiting), else the count.
    virtual int GetDbUsageCount(const std::string& joinedName, int unused);
    // Forgets the database "group:name" when it is unused, checked under the manager's lock.
    virtual KeskError RemoveDatabaseIfUnused(const std::string& joinedName);
    // Closes the idle read connections kept for the database's index (IndexStore::OpenForReading):
    // its owner closes it for good, or changed it in a way later readers must open anew to see.
    // Forgetting, removing, creating and rebuilding a database close them too.
    KeskError CloseIdleConnections(const db_params_t& params);

    bool IsDbUnderRecon(const db_params_t& params) const;
    void SetDbUnderRecon(const db_params_t& params, bool underRecon);
    // True while the database is marked locked, or while any job holds a lock of kind 2 on it.
    bool IsDbLocked(const db_params_t& params) const;
    void SetDbLocked(const db_params_t& params, bool locked);

    // Logs still to play per database: raised when a playback item is queued, lowered by the
    // playback worker; never below 0.
    void AtomicIncrLogsToPlay(const std::string& dbName);
    void AtomicDecrLogsToPlay(const std::string& dbName);
    int64_t GetLogsToPlay(const std::string& dbName) const;
    // Logs the count above ever took for the database, never lowered (but by a reset of the
    // manager): a reading taken before a log is queued tells, once passed, that the log was
    // counted, however many logs were played meanwhile.
    uint64_t GetLogsCounted(const std::string& dbName) const;

    // --- Database locks, held per job. Kinds: 0 (the job of a compaction or split, or a lock
    // request), 2 (a lock request) and 1 (the database's files are being replaced). Kind 1 is
    // granted while no other job holds a lock of the database; kinds 0 and 2 while no other job
    // holds kind 1. A job may hold several kinds. While kind 1 is held, an open of the database
    // (IncrDbConnection) waits for its release, up to DB_REPLACE_WAIT_SECONDS (default 30), then
    // answers 1003. granted tells whether the lock is held now; app and option are accepted for
    // the callers' sake. A kind outside 0..2, or names no database can have (as GetDbPath checks
    // them), are refused with 22.
    static constexpr int kLockJob = 0;
    static constexpr int kLockWrite = 1;
    static constexpr int kLockRequest = 2;
    virtual KeskError lock(IdxApp* app, const db_params_t& params, uint64_t jobId, int kind, bool& granted, int option);
    // Ends every kind of lock that jobId holds on the database; harmless when it holds none, and
    // never ends another job's. released tells whether a lock was ended.
    virtual KeskError unlock(const std::string& dbGroup, const std::string& dbName, uint64_t jobId, bool& released,
                             int option);
    // The kinds jobId holds on the database (for tests and logs), in increasing order.
    std::vector<int> GetLockKinds(const db_params_t& params, uint64_t jobId) const;
    // Whether the file system of path has room to compact the database there: its free space is
    // at least the size of path's directory tree times factor / 100.
    virtual bool IsSpaceAvailableForCompaction(const std::string& path, const std::string& clientName, int factor);
    // The free bytes of the file system of a path as the test above sees them: statvfs's unless a
    // test gave a probe of its own (null: statvfs's again).
    using FreeSpaceProbe = uint64_t (*)(const std::string& path);
    void SetFreeSpaceProbeForTests(FreeSpaceProbe probe) { m_freeSpaceProbe.store(probe); }

    // --- The checks before a backup-set split.
    // Success when the database can be split as it stands: known, its properties read, its cache
    // valid and not being rebuilt; else 1001 naming what is wrong.
    virtual KeskError CheckDbForSplit(const db_params_t& params);
    // The archive-file checkpoint information of record's database. This manager keeps none (its
    // checkpoint catalog is of checkpoint databases): 2 "No checkpoints", info left empty.
    virtual KeskError FetchCheckpointInfo(const DbConsistencyCheckRecord& record,
                                          Indexing::GetArchFileInfoForJobs& info);
    // Brings record's database back to the checkpoint info describes: 150 here, since no
    // checkpoint is ever fetched.
    virtual KeskError HandleCheckpoint(const DbConsistencyCheckRecord& record,
                                       const Indexing::GetArchFileInfoForJobs& info);

    // The subclient indexes split into per-cycle checkpoint databases (CheckpointCatalog.h).
    CheckpointCatalog& GetCheckpointCatalog() { return *m_checkpoints; }

    // Process-wide mutex per "group:name"; false when another holder has it.
    bool AcquireDbMutex(const std::string& joinedName);
    void ReleaseDbMutex(const std::string& joinedName);

    // Hands msg to the log manager.
    KeskError SendMsgToLogManager(KeskMessageBase& msg);

    // --- Job information.
    // The job information of identifier, made when missing (created then true): job type 1
    // BackupJobInfo, 2 and 3 BrowseJobInfo, 7 LiveUpdateJobInfo, others IndexingJobInfo.
    virtual IndexingJobInfo* GetJobInfo(uint32_t jobType, const std::string& identifier, const std::string& dbGroup,
                                         const std::string& dbName, bool& created, uint64_t jobId);
    // GetJobInfo and one access count on what it gives, as one step under the registry's lock: no
    // other thread can release the job information in between (a bare GetJobInfo followed by
    // IncrAccessCount may hand out one that another stream's commit frees meanwhile).
    AccessJobInfo HoldJobInfo(uint32_t jobType, const std::string& identifier, const std::string& dbGroup,
                              const std::string& dbName, bool& created, uint64_t jobId);
    // Forgets the job information of identifier; it is deleted once nobody holds an access count.
    // Harmless when there is none. The flags are recorded for the notification log.
    virtual KeskError ReleaseJobInfo(const std::string& identifier, bool flag1, bool flag2);
    // The identifiers registered as IndexingJobInfo::JobIdentifier(jobType, dbName, jobId, b), for
    // any backup type b: the job informations of one job of a database.
    std::vector<std::string> FindJobIdentifiers(uint32_t jobType, const std::string& dbName, uint64_t jobId) const;
    // Links a session handle to a job (for logs) and clears its quit flag.
    KeskError StartJob(int64_t sessionHandle, const std::string& identifier);
    // Sets the job's quit flag; 2 when no such job.
    KeskError StopJob(const std::string& identifier);

    // Notifications: recorded, in order (tests read them).
    struct Notification {
        std::string kind;  // "JobEnd", "JobCommitted", "FailJob", "ReleaseJobInfo"
        std::string clientName, dbGroup, dbName;
        uint64_t jobId = 0;
        uint32_t backupType = 0;
        bool flag = false;  // JobEnd: failed
    };
    virtual KeskError NotifyJobEnd(const std::string& clientName, const std::string& dbGroup, const std::string& dbName,
                                   uint64_t jobId, uint32_t backupType, bool failed);
    virtual KeskError NotifyJobCommitted(const std::string& dbGroup, const std::string& dbName, uint64_t jobId,
                                         uint32_t backupType);
    virtual KeskError FailJob(const KeskMessageBase& failJob);
    std::vector<Notification> GetNotifications() const;

    // Stops the pools (draining them), closes the idle read connections, forgets caches, jobs,
    // checkpoints, counts and flags, and sets pool sizes to be read again; the playback item factory stays
    // registered. REQUIRES: no other thread uses the manager meanwhile.
    void Reset();

protected:
    IdxCTreeDbManager();

private:
    static std::string JoinedName(const std::string& dbGroup, const std::string& dbName) {
        return dbGroup + ":" + dbName;
    }
    DbCache* FindCacheLocked(const std::string& joinedName) const REQUIRES(m_mutex);
    // The retired cache of the database directory path, or end().
    std::vector<std::unique_ptr<DbCache>>::iterator FindRetiredLocked(const std::string& path) REQUIRES(m_mutex);
    IndexingJobInfo* GetJobInfoLocked(uint32_t jobType, const std::string& identifier, const std::string& dbGroup,
                                      const std::string& dbName, bool& created, uint64_t jobId)
        REQUIRES(m_jobMutex);
    // The cache of the database directory path with props: its retired cache when there is one.
    std::unique_ptr<DbCache> NewCacheLocked(const std::string& path, const Indexing::DbProps& props) REQUIRES(m_mutex);
    // One of the two pools, named by its member: made on first use, under m_poolMutex.
    using PoolSlot = std::unique_ptr<KeskThreadPool> IdxCTreeDbManager::*;
    KeskThreadPool* GetPool(PoolSlot slot, const char* sizeKey) EXCLUDES(m_poolMutex);
    void Dispatch(DbConsistencyCheckItem* item);
    void DispatchPlayback(std::unique_ptr<DbConsistencyCheckItem> item);

    std::atomic<bool> m_shutDown{false};

    Mutex m_poolMutex;
    std::unique_ptr<KeskThreadPool> m_dbPool GUARDED_BY(m_poolMutex);
    std::unique_ptr<KeskThreadPool> m_nonDbPool GUARDED_BY(m_poolMutex);
    std::atomic<PlayBackParamFactory> m_playBackFactory{nullptr};
    std::atomic<FreeSpaceProbe> m_freeSpaceProbe{nullptr};
    std::atomic<BrowseJobInfoFactory> m_browseJobFactory{nullptr};
    const std::unique_ptr<CheckpointCatalog> m_checkpoints;

    mutable Mutex m_mutex;
    std::map<std::string, std::unique_ptr<DbCache>> m_caches GUARDED_BY(m_mutex);  // by "group:name"
    std::vector<std::unique_ptr<DbCache>> m_retiredCaches GUARDED_BY(m_mutex);  // one per directory
    std::map<std::string, int64_t> m_logsToPlay GUARDED_BY(m_mutex);  // by database name
    std::map<std::string, uint64_t> m_logsCounted GUARDED_BY(m_mutex);  // by database name
    std::set<std::string> m_underRecon GUARDED_BY(m_mutex);
    std::set<std::string> m_locked GUARDED_BY(m_mutex);
    std::set<std::string> m_dbMutexes GUARDED_BY(m_mutex);
    // Database locks: by "group:name", the kinds each job holds.
    std::map<std::string, std::map<uint64_t, std::set<int>>> m_dbLocks GUARDED_BY(m_mutex);
    std::condition_variable m_dbLocksChanged;  // notified when a lock of kind 1 ends
    // Whether another job than asker holds kind 1 on joinedName; any job without an asker. (Every
    // job number is one a request may carry, so none stands for "no job".)
    bool IsBeingReplacedLocked(const std::string& joinedName, std::optional<uint64_t> asker) const
        REQUIRES(m_mutex);
    // Waits while a job holds kind 1 on joinedName: 1003 once the wait has run out.
    KeskError WaitWhileBeingReplacedLocked(MutexLock& lock, const std::string& joinedName) REQUIRES(m_mutex);
    std::string m_clientName GUARDED_BY(m_mutex) = "localhost";

    mutable Mutex m_jobMutex;
    std::map<std::string, IndexingJobInfo*> m_jobs GUARDED_BY(m_jobMutex);
    std::vector<Notification> m_notifications GUARDED_BY(m_jobMutex);
};

// The same manager, under the name the playback code uses.
using IdxDbManager = IdxCTreeDbManager;

}  // namespace I2
