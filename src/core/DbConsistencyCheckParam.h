// The work item of a request that passes the database manager's consistency check (browse,
// playback, live update, index pruning): DbConsistencyCheckParam with its request record
// db_consistenty_req_t, and the lane keys every request handler queues its work under.
//
// Lane keys: GetSerialIdForTP(text) is the CRC-32 of the text shifted right by one bit (0 to
// 2^31-1; 0 for ""). Work queued on one pool under equal keys runs one item at a time, in order.
//
// Ownership: the item owns its handler parameter (until the manager detaches it) and its record;
// the record owns its application object. Handler → pool → consistency check → worker, one
// thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/DataReq.h"
#include "dbmanager/DbConsistencyCheckItem.h"
#include "messages/MessageClasses.h"

namespace I2 {

class IdxCTreeApp;

// The lane key of a text.
int64_t GetSerialIdForTP(const std::string& text);

// The lane shared by compaction follow-ups and index pruning:
// K("_compaction_") + K(dbName) mod n, n = COMPACTION_WORKERS clamped to 1..5 (1 when unset).
int64_t GetCompactionLaneKey(const std::string& dbName);

// One checkpoint of a backup cycle.
struct checkPointDetails {
    uint64_t values[7] = {0, 0, 0, 0, 0, 0, 0};
    databrowse::JobInfoList jobs;
};

// The request record inside the work item. Fields the manager knows live in the base. The
// placeholder names (flagA to flagD, valueE to valueH, counters) are the ones the record is known
// by to the workers and peers that fill and read it; they stay as they are.
struct db_consistenty_req_t : public DbConsistencyCheckRecord {
    db_consistenty_req_t();
    ~db_consistenty_req_t() override;  // deletes the application first
    db_consistenty_req_t(const db_consistenty_req_t&) = delete;
    db_consistenty_req_t& operator=(const db_consistenty_req_t&) = delete;

    uint32_t entityValue = 0;
    uint32_t appType = 0;
    uint32_t fromTime = 0;
    uint32_t toTime = 0;
    uint32_t playbackValue = 0;  // playback: the reconstruction task id
    std::map<std::string, uint64_t> subclientMap;  // subclient GUID text -> the subclient's third field
    Indexing::GetArchFileInfoForJobs archFileQuery;
    uint32_t requestKind = 0;  // playback: the context number; live update: 2
    std::unique_ptr<IdxCTreeApp> application;  // null when the factory knew no application
    uint64_t transactionValue = 0;  // live update: transaction id - 1
    Utils::data_req dataReq;
    bool flagA = true;
    bool flagB = true;
    bool isPlayback = false;
    bool flagC = false;
    bool flagD = false;
    uint32_t copyPrecedence = 0;
    uint64_t counters[4] = {0, 0, 0, 0};
    bool optionFlag = false;
    bool viaSubclientIndex = false;
    std::string extraText;
    std::map<std::string, uint64_t> subclientCycleTimes;  // subclient GUID text -> the subclient's cycle time
    uint32_t valueE = 0;
    uint32_t valueF = 0;
    uint64_t valueG = 0;
    std::list<KeskEntities::GenericEntity> entities;
    uint64_t valueH = 0;
    std::unordered_map<std::string, checkPointDetails> checkpoints;
    bool serveFromBackupSet = false;
    // The request was queued again after its database was forgotten (error 2022); a second 2022
    // is answered instead of queuing it once more.
    bool requeuedAfterForget = false;
    // Playback: the request's playback type, log path and stream information, read once by the
    // handler for the worker.
    int64_t playbackType = 0;
    std::string logPath;
    Indexing::StreamInfo streamInfo;
};

class DbConsistencyCheckParam : public DbConsistencyCheckItem {
public:
    // Takes ownership of param (may be null).
    DbConsistencyCheckParam(const std::string& dbGroup, const std::string& dbName, KeskWorkerFn worker,
                            MsgHandlerParam* param, TP_SerialID lane);
    ~DbConsistencyCheckParam() override;

    DbConsistencyCheckRecord& GetCheckRecord() override { return m_req; }
    db_consistenty_req_t& GetReq() { return m_req; }
    // The session id of the browse request the item carries; empty for other requests.
    std::string GetSessionId() const override;
    // A browse of a subclient split into checkpoint databases (its worker StartMultiIndexBrowse)
    // gets the checkpoints the manager's catalog holds for that subclient.
    void OnConsistencyChecked(IdxCTreeDbManager& manager) override;

private:
    db_consistenty_req_t m_req;
};

// Queues the consistency check of item on the database pool under key; on a refusal the handler
// parameter goes back to the caller (the host still owns what it handed in) and the item is dropped.
KeskError QueueConsistencyCheck(std::unique_ptr<DbConsistencyCheckParam> item, TP_SerialID key);

}  // namespace I2
