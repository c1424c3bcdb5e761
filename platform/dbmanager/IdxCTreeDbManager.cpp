/*
 * Keeps the process's index databases: their caches by joined name, the jobs working on them, two
 * worker pools made on first use, and the marks for rebuilding and locking. A request enters at
 * CheckDbConsistencyAndHandle, is marked if its database is being rebuilt, and goes on to its
 * worker, playback by way of the database pool. Create and GetDbCache put a cache into the map;
 * removing a database moves its cache to a retired list, from which reopening the same path takes
 * it back. m_mutex guards caches, marks and counts, m_jobMutex the jobs and notifications,
 * m_poolMutex the pools. Reset stops the pools before it clears the rest.
 */
#include "dbmanager/IdxCTreeDbManager.h"

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "dbmanager/CheckpointCatalog.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "dbmanager/LogManagerOutbox.h"
#include "framework/BackupJobInfo.h"
#include "framework/BrowseJobInfo.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace I2 {

namespace {

// The narrowing loses nothing for properties that ReadDbPropsFromDisk returned, since it refuses a
// version that does not fit 32 bits.
uint32_t DbVersionOf(const Indexing::DbProps& props) {
    return static_cast<uint32_t>(props.get(Indexing::DbProps::kDbVersion));
}

}  // namespace

IdxCTreeDbManager* IdxCTreeDbManager::Instance() {
    // Built on the first call, which the language makes safe against several threads calling at
    // once, and destroyed at process exit, when the destructor runs Reset.
    static IdxCTreeDbManager instance;
    return &instance;
}

IdxCTreeDbManager::IdxCTreeDbManager() : m_checkpoints(std::make_unique<CheckpointCatalog>()) {}

// Reset stops both pools before the members go, so no pool thread is still working on them while
// they are destroyed.
IdxCTreeDbManager::~IdxCTreeDbManager() { Reset(); }

// ---------------------------------------------------------------- pools

KeskThreadPool* IdxCTreeDbManager::GetPool(PoolSlot slot, const char* sizeKey) {
    // The lock spans the test and the creation, so two first callers cannot each make a pool. The
    // raw pointer handed out is good until Reset takes the pool out of its slot and destroys it.
    MutexLock lock(m_poolMutex);
    // The slot is a pointer to member, which lets one body serve both pools; the caller pairs it
    // with the configuration key for that pool's size.
    std::unique_ptr<KeskThreadPool>& pool = this->*slot;
    if (!pool) {
        int threads = 0;  // 0: the number of cores
        // An unset key keeps the default.
        (void)Utils::ConfigLoader().GetProperty(sizeKey, "", threads);
        pool = std::make_unique<KeskThreadPool>(threads);
    }
    return pool.get();
}

KeskThreadPool* IdxCTreeDbManager::GetDbPool() { return GetPool(&IdxCTreeDbManager::m_dbPool, "DB_POOL_THREADS"); }

KeskThreadPool* IdxCTreeDbManager::GetNonDbPool() {
    return GetPool(&IdxCTreeDbManager::m_nonDbPool, "NON_DB_POOL_THREADS");
}

void IdxCTreeDbManager::StopPools() {
    // The pools are stopped but stay in their slots, so GetPool goes on returning the stopped ones
    // instead of making new ones. Reset, by contrast, empties the slots.
    KeskThreadPool* made[2] = {nullptr, nullptr};
    {
        MutexLock lock(m_poolMutex);
        made[0] = m_dbPool.get();
        made[1] = m_nonDbPool.get();
    }
    // Stopped outside the lock: a worker that finishes its item may still ask for a pool.
    for (KeskThreadPool* pool : made) {
        if (pool != nullptr) pool->Stop();
    }
}

void IdxCTreeDbManager::SetPlayBackParamFactory(PlayBackParamFactory factory) { m_playBackFactory.store(factory); }

void IdxCTreeDbManager::SetBrowseJobInfoFactory(BrowseJobInfoFactory factory) { m_browseJobFactory.store(factory); }

// ---------------------------------------------------------------- consistency check

void* IdxCTreeDbManager::CheckDbConsistencyAndHandle(void* item) {
    // This function has the signature of a pool worker so that it can be queued itself.
    // ClearPendingRequestForSession recognises waiting requests by this very function pointer.
    if (item == nullptr) {
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "NULL parameter passed");
        return nullptr;
    }
    // The cast from void* adjusts no address, so whoever queues an item must convert it to
    // DbConsistencyCheckItem* before it becomes void*. A pointer to a derived class with another
    // base in front would be misread here.
    Instance()->Dispatch(static_cast<DbConsistencyCheckItem*>(item));
    return nullptr;
}

void IdxCTreeDbManager::Dispatch(DbConsistencyCheckItem* rawItem) {
    // Owned from the first line on, so that an early return deletes the item and its handler
    // parameter with it. The branches that hand something to a worker give up this ownership
    // explicitly.
    std::unique_ptr<DbConsistencyCheckItem> item(rawItem);
    DbConsistencyCheckRecord& record = item->GetCheckRecord();
    // The state is written only when the database is being rebuilt; otherwise the record keeps the
    // value it came with. It is set before OnConsistencyChecked so that an override can already
    // read it.
    if (IsDbUnderRecon(db_params_t(item->GetDbGroup(), item->GetDbName()))) {
        record.consistencyState = kConsistencyStateRebuilding;
    }
    item->OnConsistencyChecked(*this);

    // Read after OnConsistencyChecked, so a worker that an override sets through SetWorker is the
    // one used, and before any branch gives the item away.
    KeskWorkerFn worker = item->GetWorker();
    if (worker == nullptr) {
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "No worker for request on database [%s:%s], dropping it",
                     item->GetDbGroup().c_str(), item->GetDbName().c_str());
        return;
    }
    // A no-op record is dispatched as type 0, which falls to the default branch whatever its job
    // type says. With jobType 1 and noOpFlag set, the worker gets the whole item and the playback
    // factory is not involved.
    const uint32_t jobType = record.noOpFlag ? 0 : record.jobType;
    switch (jobType) {
    case kJobTypeLiveUpdate:
    case kJobTypePruning: {
        // The worker owns the handler parameter; the item must not delete it as well.
        MsgHandlerParam* param = item->DetachHandlerParam();
        // The item and its embedded record are gone before the worker starts, so record must not
        // be used from here on. The worker has the parameter alone to go by, and that is null if
        // the item held none.
        item.reset();
        worker(param);
        return;
    }
    case kJobTypePlayback:
        DispatchPlayback(std::move(item));
        return;
    default:
        // The worker runs on the calling thread and becomes the owner at the call; release keeps
        // the unique_ptr from deleting the item a second time.
        worker(item.release());
        return;
    }
}

void IdxCTreeDbManager::DispatchPlayback(std::unique_ptr<DbConsistencyCheckItem> item) {
    PlayBackParamFactory factory = m_playBackFactory.load();
    if (factory == nullptr) {
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "No playback handler registered, dropping log for database [%s]",
                     item->GetDbName().c_str());
        return;  // the item deletes its handler parameter
    }
    // Lane, name and worker are copied out first, because the factory takes the item over and the
    // local pointer is empty afterwards.
    const TP_SerialID serial = item->GetLane();
    const std::string dbName = item->GetDbName();
    KeskWorkerFn worker = item->GetWorker();
    void* playback = factory(std::move(item), std::string());

    // Counted before the item is queued, since a pool thread may run it at once. A decrement that
    // came first would find no entry and be ignored, and the count would then stay one too high.
    AtomicIncrLogsToPlay(dbName);
    KeskThreadPool* pool = GetDbPool();
    // Serial 0 means no lane: such an item is queued without one.
    KeskError err = serial != 0 ? pool->doWork(serial, worker, playback) : pool->doWork(worker, playback);
    if (err.IsError()) {
        // Only a stopped pool refuses; the worker still owns and frees the item, and sees the shut-down.
        worker(playback);
    }
}

size_t IdxCTreeDbManager::ClearPendingRequestForSession(const std::string& joinedName, const std::string& sessionId) {
    std::vector<void*> taken;
    auto serves = [&](void* raw) {
        auto* item = static_cast<DbConsistencyCheckItem*>(raw);
        // An item without a session reports an empty id, so an empty sessionId selects the items
        // of this database that serve no session.
        return item != nullptr && item->GetSessionId() == sessionId &&
               JoinedName(item->GetDbGroup(), item->GetDbName()) == joinedName;
    };
    // The search is limited to entries queued under CheckDbConsistencyAndHandle, because their
    // argument is known to be a DbConsistencyCheckItem. For entries of another worker the cast in
    // the predicate would read a foreign type.
    GetDbPool()->takeQueuedWorkersIf(&IdxCTreeDbManager::CheckDbConsistencyAndHandle, serves, taken);
    // The entries taken out will not be run by the pool, so this is the place that frees them;
    // each deletion also frees the handler parameter the item still holds.
    for (void* raw : taken) delete static_cast<DbConsistencyCheckItem*>(raw);
    return taken.size();
}

// ---------------------------------------------------------------- names and paths

std::string IdxCTreeDbManager::GetClientName() const {
    MutexLock lock(m_mutex);
    // Returned by value: a reference would be read after the lock is gone, while SetClientName may
    // be changing the string.
    return m_clientName;
}

void IdxCTreeDbManager::SetClientName(const std::string& clientName) {
    MutexLock lock(m_mutex);
    m_clientName = clientName;
}

std::string IdxCTreeDbManager::GetIndexPath() const { return IndexDirManager::Instance()->GetIndexHome(); }

KeskError IdxCTreeDbManager::GetDbPath(const db_params_t& params, std::string& path) const {
    // Both parts are checked before they are joined, since callers create directories at the
    // resulting path and remove whole trees there. On failure path is left untouched, which
    // DecrDbConnection relies on to tell that there is none.
    KeskError err = IndexDirManager::CheckBackupSetName(params.dbGroup);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = IndexDirManager::CheckPathComponent(params.dbName);
    if (err.IsError()) return err.Push(IDX_HERE);
    path = GetIndexPath() + "/" + params.dbGroup + "/" + params.dbName;
    return KeskError();
}

// ---------------------------------------------------------------- caches

bool IdxCTreeDbManager::HoldsIndex(const std::string& path) {
    // Either file alone is enough: properties without an index file and an index file without
    // properties both count as a database. With the error_code overloads a lookup that fails
    // counts as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(Utils::DbPropsFilePath(path), ec) ||
           std::filesystem::exists(path + "/" + IndexStore::kFileName, ec);
}

DbCache* IdxCTreeDbManager::FindCacheLocked(const std::string& joinedName) const {
    // The caller holds m_mutex. The pointer may be used after unlocking, because removing a
    // database retires its cache rather than deleting it.
    auto it = m_caches.find(joinedName);
    return it == m_caches.end() ? nullptr : it->second.get();
}

std::vector<std::unique_ptr<DbCache>>::iterator IdxCTreeDbManager::FindRetiredLocked(const std::string& path) {
    // Retired caches are found by path, as they have left the map and with it their joined name.
    // The caller holds m_mutex, and the iterator is good until the vector next changes.
    return std::find_if(m_retiredCaches.begin(), m_retiredCaches.end(),
                        [&path](const std::unique_ptr<DbCache>& old) { return old->GetPath() == path; });
}

std::unique_ptr<DbCache> IdxCTreeDbManager::NewCacheLocked(const std::string& path, const Indexing::DbProps& props) {
    std::unique_ptr<DbCache> cache;
    // A database removed and opened again gets its retired cache back, not a second one beside it:
    // the upgrade and compaction claims, connection counts and locks of one database stay in one
    // object, which those still holding the retired one keep sharing.
    auto retired = FindRetiredLocked(path);
    if (retired != m_retiredCaches.end()) {
        // The pointer is moved out before the erase, which would otherwise delete the cache along
        // with its slot.
        cache = std::move(*retired);
        m_retiredCaches.erase(retired);
        cache->LoadedFromDisk(props);
        cache->ForgetLearntRows();
    } else {
        cache = std::make_unique<DbCache>(path, props);
    }
    // Read from the properties just now: nothing to write back.
    cache->m_version.store(DbVersionOf(props));
    return cache;
}

KeskError IdxCTreeDbManager::Create(const db_params_t& params, const Indexing::DbProps& props, DbCache*& cache) {
    // Cleared first, so a failure returns null with one exception: error 17 for a database already
    // in the map also hands back its cache. Error 17 for an index found only on disk leaves it
    // null.
    cache = nullptr;
    std::string path;
    KeskError err = GetDbPath(params, path);
    if (err.IsError()) return err.Push(IDX_HERE);

    // Held from the lookup to the insertion, disk writes included, so two callers creating the
    // same database cannot both find it missing.
    MutexLock lock(m_mutex);
    if (DbCache* existing = FindCacheLocked(JoinedName(params.dbGroup, params.dbName))) {
        cache = existing;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "Database [%s:%s] exists", params.dbGroup.c_str(),
                                       params.dbName.c_str());
    }
    if (HoldsIndex(path)) {
        // New properties (a new database id, a file total of 0) over an existing index would
        // hide what the index holds and tie it to another identity.
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "Database directory [%s] already holds an index, not creating over it",
                     path.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "Database [%s:%s] already has an index at [%s]",
                                       params.dbGroup.c_str(), params.dbName.c_str(), path.c_str());
    }
    // Readers of an index removed from this path before must not be handed the new one's.
    IndexStore::CloseIdle(path);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return FXErrorUtil::ErrorSystem(IDX_HERE, ec.value(), "Failed to create directory [%s]", path.c_str());
    // The properties reach the disk before the cache enters the map, so a failed write leaves no
    // cached database without a properties file.
    err = Utils::DumpDbPropsToDisk(path, props);
    if (err.IsError()) return err.Push(IDX_HERE);

    std::unique_ptr<DbCache> created = NewCacheLocked(path, props);
    // A created database starts with one connection of mode 1 already counted, which the caller
    // gives back through DecrDbConnection. GetDbCache counts none.
    err = created->IncrConnection(1);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Taken before the move; the object keeps its address when the unique_ptr passes into the map.
    cache = created.get();
    m_caches[JoinedName(params.dbGroup, params.dbName)] = std::move(created);
    return KeskError();
}

KeskError IdxCTreeDbManager::GetDbCache(const db_params_t& params, DbCache*& cache) {
    cache = nullptr;
    std::string path;
    KeskError err = GetDbPath(params, path);
    if (err.IsError()) return err.Push(IDX_HERE);

    MutexLock lock(m_mutex);
    // A cached database is answered without touching the disk. The lock stays held over the load
    // below, so two callers cannot build two caches for one database.
    if (DbCache* found = FindCacheLocked(JoinedName(params.dbGroup, params.dbName))) {
        cache = found;
        return KeskError();
    }
    Indexing::DbProps props;
    err = Utils::ReadDbPropsFromDisk(path, props);
    if (err.IsError()) {
        // Error 2 means that the properties file could not be opened, which is "not found" only if
        // no index lies there either. With the index file present but no properties file,
        // HoldsIndex is true and the result is kDbPropsUnreadable. A damaged file gives 1001 and
        // goes the same way without the HoldsIndex test.
        if (err.GetErrNo() == 2 && !HoldsIndex(path)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Database [%s:%s] not found: %s", params.dbGroup.c_str(),
                                           params.dbName.c_str(), err.GetText().c_str());
        }
        // The properties are missing or damaged beside an index: the database is there but cannot
        // be used until its properties are mended.
        EvDebug log;
        log.DebugLvl(-1, __PRETTY_FUNCTION__, "Refusing database [%s:%s]: %s", params.dbGroup.c_str(),
                     params.dbName.c_str(), err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kDbPropsUnreadable,
                                       "Database [%s:%s] has an index but its properties cannot be read: %s",
                                       params.dbGroup.c_str(), params.dbName.c_str(), err.GetText().c_str());
    }
    std::unique_ptr<DbCache> loaded = NewCacheLocked(path, props);
    cache = loaded.get();
    m_caches[JoinedName(params.dbGroup, params.dbName)] = std::move(loaded);
    return KeskError();
}

bool IdxCTreeDbManager::IsDbCached(const db_params_t& params) const {
    // Looks in the map alone and loads nothing, so a database that exists on disk but has not been
    // opened yet gives false.
    MutexLock lock(m_mutex);
    return FindCacheLocked(JoinedName(params.dbGroup, params.dbName)) != nullptr;
}

KeskError IdxCTreeDbManager::CheckDbExists(const db_params_t& params) {
    // Asking has a side effect: a database found on disk is loaded and stays in the map
    // afterwards.
    DbCache* cache = nullptr;
    KeskError err = GetDbCache(params, cache);
    // A database whose properties cannot be read exists all the same: whoever opens it hears why
    // it is refused, and nobody creates a new one over it.
    if (err.IsError() && err.GetErrNo() != kDbPropsUnreadable) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeDbManager::ReadDbProps(const db_params_t& params, Indexing::DbProps& props) {
    DbCache* cache = nullptr;
    KeskError err = GetDbCache(params, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    props = cache->GetDbProps();
    return KeskError();
}

KeskError IdxCTreeDbManager::FlushDbCache(const std::string& joinedName) {
    // Split at the first colon, so "set:db" gives group "set" and name "db", while in "set:a:b"
    // the second colon stays in the name "a:b". The database is loaded if it is not cached yet.
    const size_t colon = joinedName.find(':');
    if (colon == std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid database name [%s]", joinedName.c_str());
    }
    DbCache* cache = nullptr;
    KeskError err = GetDbCache(db_params_t(joinedName.substr(0, colon), joinedName.substr(colon + 1)), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = cache->UpdateDBPropsOnDisk();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeDbManager::FlushDbProps(const db_params_t& params, const Indexing::DbProps& props) {
    DbCache* cache = nullptr;
    KeskError err = GetDbCache(params, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    // UpdateDBPropsOnDisk is passed no properties, so the new ones must be in the cache before it
    // is called.
    cache->SetDbProps(props);
    err = cache->UpdateDBPropsOnDisk();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeDbManager::IncrDbConnection(const db_params_t& params, int mode) {
    MutexLock lock(m_mutex);
    // A database whose files are being replaced opens once they are in place.
    KeskError waited = WaitWhileBeingReplacedLocked(lock, JoinedName(params.dbGroup, params.dbName));
    if (waited.IsError()) return waited.Push(IDX_HERE);
    // Looked up after the wait, so that the cache used is the one in the map once the files are in
    // place. Nothing is loaded here: the database must have been opened by Create or GetDbCache
    // before.
    DbCache* cache = FindCacheLocked(JoinedName(params.dbGroup, params.dbName));
    if (cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Database [%s:%s] is not open", params.dbGroup.c_str(),
                                       params.dbName.c_str());
    }
    KeskError err = cache->IncrConnection(mode);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeDbManager::DecrDbConnection(const db_params_t& params, int mode) {
    std::string path;
    (void)GetDbPath(params, path);  // a name that is no directory has no retired cache: path stays empty
    MutexLock lock(m_mutex);
    // The map is asked first. If the database was reopened meanwhile, NewCacheLocked has moved the
    // retired cache back there together with its counts, so the decrement meets the matching
    // increment either way.
    DbCache* cache = FindCacheLocked(JoinedName(params.dbGroup, params.dbName));
    if (cache == nullptr && !path.empty()) {
        // Forgotten while open: the connection was counted in the cache retired then, which the
        // database gets back when it is opened again.
        auto retired = FindRetiredLocked(path);
        if (retired != m_retiredCaches.end()) cache = retired->get();
    }
    if (cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Database [%s:%s] is not open", params.dbGroup.c_str(),
                                       params.dbName.c_str());
    }
    KeskError err = cache->DecrConnection(mode);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Forgets the database but leaves its files, so the next GetDbCache reads it from the disk again.
KeskError IdxCTreeDbManager::RemoveDatabase(const std::string& dbGroup, const std::string& dbName) {
    return RemoveDatabase(db_params_t(dbGroup, dbName), false);
}

KeskError IdxCTreeDbManager::RemoveDatabase(const db_params_t& params, bool deleteFiles) {
    {
        // The cache is retired, not deleted, since others may still hold the pointer GetDbCache
        // gave them. The lock ends with this block, so removing a large directory does not hold up
        // work on other databases.
        MutexLock lock(m_mutex);
        auto it = m_caches.find(JoinedName(params.dbGroup, params.dbName));
        if (it != m_caches.end()) {
            m_retiredCaches.push_back(std::move(it->second));
            m_caches.erase(it);
        }
    }
    std::string path;
    KeskError err = GetDbPath(params, path);
    // A name that gives no valid path has no files to close, so merely forgetting it succeeds; it
    // is an error only if files were to be deleted.
    if (err.IsError()) return deleteFiles ? err.Push(IDX_HERE) : KeskError();
    // Closed before the files go, so that the space of a removed index is given back.
    IndexStore::CloseIdle(path);
    if (!deleteFiles) return KeskError();
    std::error_code ec;
    // A directory that does not exist is no error for remove_all, so removing a database a second
    // time succeeds.
    std::filesystem::remove_all(path, ec);
    if (ec) return FXErrorUtil::ErrorSystem(IDX_HERE, ec.value(), "Failed to remove [%s]", path.c_str());
    return KeskError();
}

int IdxCTreeDbManager::GetDbUsageCount(const std::string& joinedName, int /*unused*/) {
    // Connections are counted per joined name, but waiting logs per database name alone, so "a:x"
    // and "b:x" both look up "x". With 2 connections and 3 waiting logs the result is 5. A name
    // without a colon is used whole for both lookups.
    const size_t colon = joinedName.find(':');
    const std::string dbName = colon == std::string::npos ? joinedName : joinedName.substr(colon + 1);
    MutexLock lock(m_mutex);
    int count = 0;
    if (DbCache* cache = FindCacheLocked(joinedName)) count += cache->GetTotalConnectionCount();
    auto logs = m_logsToPlay.find(dbName);
    if (logs != m_logsToPlay.end()) count += static_cast<int>(logs->second);
    return count;
}

KeskError IdxCTreeDbManager::RemoveDatabaseIfUnused(const std::string& joinedName) {
    const size_t colon = joinedName.find(':');
    const std::string dbName = colon == std::string::npos ? joinedName : joinedName.substr(colon + 1);
    // The use check and the removal share one lock, so neither IncrDbConnection nor
    // AtomicIncrLogsToPlay can slip in between them.
    MutexLock lock(m_mutex);
    auto it = m_caches.find(joinedName);
    // A database that is not cached counts as already removed, which is a success.
    if (it == m_caches.end()) return KeskError();
    auto logs = m_logsToPlay.find(dbName);
    if (it->second->GetTotalConnectionCount() > 0 || (logs != m_logsToPlay.end() && logs->second > 0)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 16, "Database [%s] is in use", joinedName.c_str());
    }
    // The path is read before the next line moves the cache away and leaves it->second null. The
    // files themselves stay on disk.
    IndexStore::CloseIdle(it->second->GetPath());
    m_retiredCaches.push_back(std::move(it->second));
    m_caches.erase(it);
    return KeskError();
}

KeskError IdxCTreeDbManager::CloseIdleConnections(const db_params_t& params) {
    std::string path;
    KeskError err = GetDbPath(params, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    IndexStore::CloseIdle(path);
    return KeskError();
}

// ---------------------------------------------------------------- state

bool IdxCTreeDbManager::IsDbUnderRecon(const db_params_t& params) const {
    MutexLock lock(m_mutex);
    return m_underRecon.count(JoinedName(params.dbGroup, params.dbName)) != 0;
}

void IdxCTreeDbManager::SetDbUnderRecon(const db_params_t& params, bool underRecon) {
    // A rebuilt index is read through new connections.
    if (underRecon) (void)CloseIdleConnections(params);  // a name without a path has none
    MutexLock lock(m_mutex);
    // The mark is a set entry, not a count: after two calls with true, a single call with false
    // clears it. SetDbLocked works the same way.
    if (underRecon) {
        m_underRecon.insert(JoinedName(params.dbGroup, params.dbName));
    } else {
        m_underRecon.erase(JoinedName(params.dbGroup, params.dbName));
    }
}

bool IdxCTreeDbManager::IsDbLocked(const db_params_t& params) const {
    const std::string joinedName = JoinedName(params.dbGroup, params.dbName);
    MutexLock lock(m_mutex);
    // Two sources make a database locked: the mark from SetDbLocked, and a holder in m_dbLocks
    // whose kinds include kLockRequest. Holders with other kinds alone leave the answer false.
    if (m_locked.count(joinedName) != 0) return true;
    auto database = m_dbLocks.find(joinedName);
    if (database == m_dbLocks.end()) return false;
    for (const auto& [holder, kinds] : database->second) {
        if (kinds.count(kLockRequest) != 0) return true;
    }
    return false;
}

void IdxCTreeDbManager::SetDbLocked(const db_params_t& params, bool locked) {
    MutexLock lock(m_mutex);
    if (locked) {
        m_locked.insert(JoinedName(params.dbGroup, params.dbName));
    } else {
        m_locked.erase(JoinedName(params.dbGroup, params.dbName));
    }
}

void IdxCTreeDbManager::AtomicIncrLogsToPlay(const std::string& dbName) {
    MutexLock lock(m_mutex);
    // The first count falls again as logs are played, the second only rises until Reset. After 3
    // logs have come and gone, GetLogsToPlay gives 0 and GetLogsCounted 3, so a caller can tell
    // that there was work in between.
    ++m_logsToPlay[dbName];
    ++m_logsCounted[dbName];
}

void IdxCTreeDbManager::AtomicDecrLogsToPlay(const std::string& dbName) {
    MutexLock lock(m_mutex);
    auto it = m_logsToPlay.find(dbName);
    if (it == m_logsToPlay.end()) return;
    // The entry goes when it reaches zero, so the map holds just the names with logs waiting. A
    // decrement without an entry is ignored above, and the count cannot turn negative.
    if (--it->second <= 0) m_logsToPlay.erase(it);
}

int64_t IdxCTreeDbManager::GetLogsToPlay(const std::string& dbName) const {
    MutexLock lock(m_mutex);
    auto it = m_logsToPlay.find(dbName);
    return it == m_logsToPlay.end() ? 0 : it->second;
}

uint64_t IdxCTreeDbManager::GetLogsCounted(const std::string& dbName) const {
    MutexLock lock(m_mutex);
    auto it = m_logsCounted.find(dbName);
    return it == m_logsCounted.end() ? 0 : it->second;
}

// Does not wait: false means that the name is already held, and the caller must try again or give
// up. No owner is recorded, so a second call by the holder also gets false, and ReleaseDbMutex
// frees the name whoever calls it.
bool IdxCTreeDbManager::AcquireDbMutex(const std::string& joinedName) {
    MutexLock lock(m_mutex);
    return m_dbMutexes.insert(joinedName).second;
}

void IdxCTreeDbManager::ReleaseDbMutex(const std::string& joinedName) {
    MutexLock lock(m_mutex);
    m_dbMutexes.erase(joinedName);
}

KeskError IdxCTreeDbManager::SendMsgToLogManager(KeskMessageBase& msg) {
    KeskError err = LogManagerOutbox::Instance()->Send(msg);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// ---------------------------------------------------------------- job information

IndexingJobInfo* IdxCTreeDbManager::GetJobInfo(uint32_t jobType, const std::string& identifier,
                                               const std::string& dbGroup, const std::string& dbName, bool& created,
                                               uint64_t jobId) {
    // The pointer comes back without a raised access count. HoldJobInfo is the variant that raises
    // it while the lock still keeps ReleaseJobInfo out.
    MutexLock lock(m_jobMutex);
    return GetJobInfoLocked(jobType, identifier, dbGroup, dbName, created, jobId);
}

AccessJobInfo IdxCTreeDbManager::HoldJobInfo(uint32_t jobType, const std::string& identifier,
                                             const std::string& dbGroup, const std::string& dbName, bool& created,
                                             uint64_t jobId) {
    MutexLock lock(m_jobMutex);
    IndexingJobInfo* job = GetJobInfoLocked(jobType, identifier, dbGroup, dbName, created, jobId);
    // Raised before the registry's lock is let go: a release must take that lock first.
    job->IncrAccessCount();
    // The tag passes on the count raised above, so that it is not raised a second time.
    return AccessJobInfo(job, AccessJobInfo::AdoptCount{});
}

IndexingJobInfo* IdxCTreeDbManager::GetJobInfoLocked(uint32_t jobType, const std::string& identifier,
                                                     const std::string& dbGroup, const std::string& dbName,
                                                     bool& created, uint64_t jobId) {
    created = false;
    auto it = m_jobs.find(identifier);
    // The identifier alone decides: an existing job is returned even if the type, database or job
    // id passed now differ from those it was made with.
    if (it != m_jobs.end()) return it->second;
    IndexingJobInfo* job = nullptr;
    switch (jobType) {
    case kJobTypePlayback: job = new BackupJobInfo(identifier, dbGroup, dbName, jobId); break;
    case kJobTypeJobBrowse:
    case kJobTypeBrowse: {
        BrowseJobInfoFactory factory = m_browseJobFactory.load();
        job = factory != nullptr ? factory(jobType, identifier, dbGroup, dbName, jobId) : nullptr;
        // Reached when no factory is registered and also when the factory returns null, so a
        // browse request gets a job object in either case.
        if (job == nullptr) job = new BrowseJobInfo(jobType, identifier, dbGroup, dbName, jobId);
        break;
    }
    case kJobTypeLiveUpdate: job = new LiveUpdateJobInfo(identifier, dbGroup, dbName, jobId); break;
    default: job = new IndexingJobInfo(jobType, identifier, dbGroup, dbName, jobId); break;
    }
    // The job gets the address of the manager's own flag, so one store reaches all jobs made here.
    // Reset therefore retires the jobs it takes from the registry before it lowers the flag.
    job->SetShutDownFlag(&m_shutDown);
    m_jobs[identifier] = job;
    created = true;
    return job;
}

KeskError IdxCTreeDbManager::ReleaseJobInfo(const std::string& identifier, bool flag1, bool flag2) {
    IndexingJobInfo* job = nullptr;
    {
        MutexLock lock(m_jobMutex);
        auto it = m_jobs.find(identifier);
        // An unknown identifier is a success, so releasing a job twice does nothing the second
        // time.
        if (it == m_jobs.end()) return KeskError();
        job = it->second;
        m_jobs.erase(it);
        // Filled from the job before Retire, after which this method must not touch the job again.
        // The two flags travel in flag and, as 1 or 0, in backupType.
        Notification note;
        note.kind = "ReleaseJobInfo";
        note.dbGroup = job->GetDbGroup();
        note.dbName = job->GetDbName();
        note.jobId = job->GetJobId();
        note.flag = flag1;
        note.backupType = flag2 ? 1 : 0;
        m_notifications.push_back(note);
    }
    // With the identifier erased under the lock, no later lookup reaches the job and only one
    // caller can arrive here with it. Retire itself runs outside the lock.
    job->Retire();
    return KeskError();
}

std::vector<std::string> IdxCTreeDbManager::FindJobIdentifiers(uint32_t jobType, const std::string& dbName,
                                                              uint64_t jobId) const {
    const std::string prefix = IndexingJobInfo::JobIdentifierPrefix(jobType, dbName, jobId);
    std::vector<std::string> found;
    MutexLock lock(m_jobMutex);
    // The map is ordered, so the identifiers sharing a prefix lie side by side: lower_bound jumps
    // to the first, and the loop ends at the first that differs.
    for (auto it = m_jobs.lower_bound(prefix); it != m_jobs.end() && it->first.starts_with(prefix); ++it) {
        // A further colon after the prefix marks a longer identifier with more parts, which is
        // left out. With the prefix "p:", "p:a" is taken and "p:a:b" is not.
        if (it->first.find(':', prefix.size()) == std::string::npos) found.push_back(it->first);
    }
    return found;
}

KeskError IdxCTreeDbManager::StartJob(int64_t /*sessionHandle*/, const std::string& identifier) {
    MutexLock lock(m_jobMutex);
    auto it = m_jobs.find(identifier);
    if (it == m_jobs.end()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No job [%s]", identifier.c_str());
    // Clears what an earlier StopJob left behind, so that the same job object can run again.
    it->second->ResetQuitFlag();
    it->second->UpdateLastAccessTime();
    return KeskError();
}

KeskError IdxCTreeDbManager::StopJob(const std::string& identifier) {
    MutexLock lock(m_jobMutex);
    auto it = m_jobs.find(identifier);
    if (it == m_jobs.end()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No job [%s]", identifier.c_str());
    // Only raises the flag: the job stays registered, and the code doing its work has to look at
    // the flag and stop by itself.
    it->second->SetQuitFlag();
    return KeskError();
}

KeskError IdxCTreeDbManager::NotifyJobEnd(const std::string& clientName, const std::string& dbGroup,
                                          const std::string& dbName, uint64_t jobId, uint32_t backupType, bool failed) {
    MutexLock lock(m_jobMutex);
    m_notifications.push_back(Notification{"JobEnd", clientName, dbGroup, dbName, jobId, backupType, failed});
    return KeskError();
}

KeskError IdxCTreeDbManager::NotifyJobCommitted(const std::string& dbGroup, const std::string& dbName, uint64_t jobId,
                                                uint32_t backupType) {
    MutexLock lock(m_jobMutex);
    m_notifications.push_back(Notification{"JobCommitted", "", dbGroup, dbName, jobId, backupType, false});
    return KeskError();
}

KeskError IdxCTreeDbManager::FailJob(const KeskMessageBase& /*failJob*/) {
    MutexLock lock(m_jobMutex);
    m_notifications.push_back(Notification{"FailJob", "", "", "", 0, 0, true});
    return KeskError();
}

std::vector<IdxCTreeDbManager::Notification> IdxCTreeDbManager::GetNotifications() const {
    // Returns a copy in order of arrival and does not empty the list, so a later call gives the
    // same entries again, followed by newer ones. Reset clears them.
    MutexLock lock(m_jobMutex);
    return m_notifications;
}

// ---------------------------------------------------------------- reset

void IdxCTreeDbManager::Reset() {
    // Declared for the whole function, so the stopped pools are destroyed when Reset returns.
    std::unique_ptr<KeskThreadPool> dbPool;
    std::unique_ptr<KeskThreadPool> nonDbPool;
    {
        MutexLock lock(m_poolMutex);
        // The move leaves the slots empty, so the next GetPool makes a new pool and reads its size
        // key again.
        dbPool = std::move(m_dbPool);
        nonDbPool = std::move(m_nonDbPool);
    }
    // Draining first: queued work may still use the caches and jobs forgotten below.
    if (dbPool) dbPool->Stop();
    if (nonDbPool) nonDbPool->Stop();

    std::map<std::string, IndexingJobInfo*> jobs;
    {
        MutexLock lock(m_jobMutex);
        // Swapped out so that Retire runs without m_jobMutex, as in ReleaseJobInfo; from here on a
        // lookup finds an empty registry.
        jobs.swap(m_jobs);
        m_notifications.clear();
    }
    for (auto& [identifier, job] : jobs) job->Retire();
    m_checkpoints->Clear();
    IndexStore::CloseAllIdle();
    {
        MutexLock lock(m_mutex);
        // Here the cache objects themselves are destroyed, the retired ones below included, so a
        // DbCache pointer obtained earlier must not be used after Reset.
        m_caches.clear();
        m_retiredCaches.clear();
        m_logsToPlay.clear();
        m_logsCounted.clear();
        m_underRecon.clear();
        m_locked.clear();
        m_dbMutexes.clear();
        m_dbLocks.clear();
        m_clientName = "localhost";
    }
    // The playback item factory stays: the system registers it once per process. The browse-job
    // factory is registered again by every browse request.
    m_browseJobFactory.store(nullptr);
    m_freeSpaceProbe.store(nullptr);
    // Lowered last: jobs read this flag through the address they were given, so work that drains
    // above still sees a shut-down raised before. Afterwards the manager can be used again.
    m_shutDown.store(false);
}

}  // namespace I2
