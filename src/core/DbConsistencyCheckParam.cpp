/*
 * Carries a request through the database consistency check to its worker. QueueConsistencyCheck
 * hands the item to the pool under a lane key, and once the database is checked
 * OnConsistencyChecked adds checkpoints for multi-index browses only. The lane helpers turn text
 * into the keys that decide which work shares a lane.
 */
#include "core/DbConsistencyCheckParam.h"

#include <algorithm>

#include "base/ConfigLoader.h"
#include "base/KeskCRC32.h"
#include "core/ConfigKeys.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/CheckpointCatalog.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"

namespace I2 {

int64_t GetSerialIdForTP(const std::string& text) { return KeskCRC32::LaneKey(text); }

int64_t GetCompactionLaneKey(const std::string& dbName) {
    int workers = 1;
    // An unreadable key keeps the default of one lane.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_COMPACTION_WORKERS, "", workers);
    // Keeps the divisor below at least 1, since a configured 0 would divide by zero.
    workers = std::clamp(workers, 1, 5);
    // A database keeps the same lane while the worker count is unchanged: with 5 workers, a name
    // key of 17 gives the base key plus 2.
    return GetSerialIdForTP("_compaction_") + GetSerialIdForTP(dbName) % workers;
}

db_consistenty_req_t::db_consistenty_req_t() = default;

db_consistenty_req_t::~db_consistenty_req_t() { application.reset(); }

DbConsistencyCheckParam::DbConsistencyCheckParam(const std::string& dbGroup, const std::string& dbName,
                                                 KeskWorkerFn worker, MsgHandlerParam* param, TP_SerialID lane)
    : DbConsistencyCheckItem(dbGroup, dbName, worker, param, lane) {}

DbConsistencyCheckParam::~DbConsistencyCheckParam() = default;

KeskError QueueConsistencyCheck(std::unique_ptr<DbConsistencyCheckParam> item, TP_SerialID key) {
    // The pool gets a bare pointer while item still owns it, so a refusal leaves one owner. After
    // success the worker may already have run, so the item must not be read again.
    KeskError err = QueueOnDbPool(true, key, &IdxCTreeDbManager::CheckDbConsistencyAndHandle, item.get());
    if (err.IsError()) {
        // The item is destroyed on return, so it lets go of the handler parameter first, which
        // remains with the caller.
        item->DetachHandlerParam();
        return err.Push(IDX_HERE);
    }
    item.release();  // the pool's now
    return KeskError();
}

std::string DbConsistencyCheckParam::GetSessionId() const {
    const MsgHandlerParam* param = GetHandlerParam();
    const KeskMessageBase* request = param != nullptr ? param->GetRequest() : nullptr;
    // The tag is checked before the message is viewed as a browse request; a missing parameter, a
    // missing request or another message type gives an empty id.
    if (request == nullptr || request->getTagID() != databrowse::BrowseRequest::kClassHash) return std::string();
    return databrowse::BrowseRequest::CRef(*request)
        .get(databrowse::BrowseRequest::kSession)
        .get(databrowse::BrowseSession::kSid);
}

void DbConsistencyCheckParam::OnConsistencyChecked(IdxCTreeDbManager& manager) {
    const KeskWorkerFn multiIndexBrowse = SubsystemSteps::Registered().multiIndexBrowse;
    // The null test matters: with no step registered, an item without a worker would otherwise
    // compare equal and be treated as a multi-index browse.
    if (multiIndexBrowse == nullptr || GetWorker() != multiIndexBrowse) return;
    const std::string subclient = m_req.dataReq.subclient.get(databrowse::SubclientInfo::kGuid);
    for (const CheckpointRecord& checkpoint : manager.GetCheckpointCatalog().Find(GetDbGroup(), GetDbName(), subclient)) {
        // Checkpoints are keyed by database name, so a later record with the same name overwrites
        // the earlier one.
        checkPointDetails& details = m_req.checkpoints[checkpoint.dbName];
        std::copy(std::begin(checkpoint.values), std::end(checkpoint.values), std::begin(details.values));
        details.jobs = checkpoint.jobs;
    }
}

}  // namespace I2
