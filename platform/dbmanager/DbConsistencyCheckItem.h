// The work item of a request that passes the database manager's consistency check (browse,
// playback, live update, index pruning), as far as the manager needs to know it. The system's
// work item (DbConsistencyCheckParam) derives from DbConsistencyCheckItem, and its request record
// (db_consistenty_req_t) from DbConsistencyCheckRecord; the manager reads and writes only what is
// declared here.
//
// What IdxCTreeDbManager::CheckDbConsistencyAndHandle does with an item, by the record's job type:
//   - no-op record, 2 and 3 (browse), and any other type: worker(item); the worker owns the item.
//   - 7 (live update) and 9 (index pruning): the handler parameter is detached from the item, the
//     item is deleted, then worker(handler parameter); the worker owns the parameter.
//   - 1 (playback): the manager's playback-parameter factory turns the item into the playback
//     work item (the item whole, its lane as stream serial, a database-name override), and the
//     worker is queued with the playback item on the database pool under the item's lane
//     (without a lane when that lane is 0).
// Before dispatching, the manager sets the record's consistency state (6 while the database is
// being rebuilt) and calls OnConsistencyChecked, where the system may add what it fills in.
//
// Ownership: the item owns its handler parameter until it is detached; its destructor deletes
// what it still holds. Threads: one thread at a time (the handler's, then one pool thread).
#pragma once

#include "dbmanager/KeskThreadPool.h"

#include <cstdint>
#include <memory>
#include <string>

namespace I2 {

class MsgHandlerParam;
class IdxCTreeDbManager;

// Job types of the record, as the manager dispatches on them.
enum IndexingJobType : uint32_t {
    kJobTypePlayback = 1,
    kJobTypeJobBrowse = 2,
    kJobTypeBrowse = 3,
    kJobTypeLiveUpdate = 7,
    kJobTypePruning = 9,
};

struct DbConsistencyCheckRecord {
    virtual ~DbConsistencyCheckRecord() = default;

    std::string dbName;
    std::string dbGroup;
    std::string clientName;
    uint32_t consistencyState = 0;  // set by the manager: 6 = the database is being rebuilt
    uint32_t jobType = 0;           // IndexingJobType
    std::string jobIdentifier;
    uint64_t jobId = 0;
    bool noOpFlag = false;          // the no-op browse request
};

// The consistency state the manager sets while a database is being rebuilt.
constexpr uint32_t kConsistencyStateRebuilding = 6;

class DbConsistencyCheckItem {
public:
    // Takes ownership of param (may be null).
    DbConsistencyCheckItem(const std::string& dbGroup, const std::string& dbName, KeskWorkerFn worker,
                           MsgHandlerParam* param, TP_SerialID lane);
    // Deletes the handler parameter when it still holds one.
    virtual ~DbConsistencyCheckItem();

    DbConsistencyCheckItem(const DbConsistencyCheckItem&) = delete;
    DbConsistencyCheckItem& operator=(const DbConsistencyCheckItem&) = delete;

    const std::string& GetDbName() const { return m_dbName; }
    const std::string& GetDbGroup() const { return m_dbGroup; }
    KeskWorkerFn GetWorker() const { return m_worker; }
    // A handler that learns late which worker serves the request replaces it before queuing.
    void SetWorker(KeskWorkerFn worker) { m_worker = worker; }
    TP_SerialID GetLane() const { return m_lane; }
    MsgHandlerParam* GetHandlerParam() const { return m_param.get(); }
    // Hands the handler parameter to the caller; the item holds none afterwards.
    MsgHandlerParam* DetachHandlerParam() { return m_param.release(); }

    // The item's request record (the system's item embeds its own).
    virtual DbConsistencyCheckRecord& GetCheckRecord() = 0;

    // The browse session id the item serves, for ClearPendingRequestForSession; empty when none.
    virtual std::string GetSessionId() const { return std::string(); }

    // Called by the check after it set the consistency state and before the worker runs.
    virtual void OnConsistencyChecked(IdxCTreeDbManager& /*manager*/) {}

private:
    std::string m_dbName;
    std::string m_dbGroup;
    KeskWorkerFn m_worker;
    std::unique_ptr<MsgHandlerParam> m_param;
    TP_SerialID m_lane;
};

// Builds the playback work item from the playback request's item (owned by the result from then
// on, with its handler parameter and the record its handler filled; its lane is the stream
// serial) and a database-name override; registered by the playback subsystem.
typedef void* (*PlayBackParamFactory)(std::unique_ptr<DbConsistencyCheckItem> item,
                                      const std::string& dbNameOverride);

}  // namespace I2
