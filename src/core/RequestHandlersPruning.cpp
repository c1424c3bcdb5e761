// The index-pruning request handler and its worker: the handler queues the consistency check on
// the database's compaction lane; the worker runs the retention routine on an application of the
// request's type. Nothing answers a pruning request.
#include <memory>

#include "base/EvDebug.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/WorkerAppMaker.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"

namespace I2 {

// Refuses only a null parameter, then wraps the request in a consistency-check item whose
// follow-up is ProcessIdxPruningRequestMsgStatic. A request of another class is not refused here:
// RequestOf gives an empty view, its fields read as unset, and the refusal comes from the worker's
// MakeApplicationFor.
KeskError IdxCTreeApp::ProcessIdxPruningRequestMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");

    const auto request = RequestOf<Indexing::IdxPruningRequestMsg>(*param);
    const std::string dbName = request.get(Indexing::IdxPruningRequestMsg::kDbName);
    const std::string dbGroup = request.get(Indexing::IdxPruningRequestMsg::kGroup);
    // One key, made from the database name, goes both into the item and to the queue, so the two
    // name the same lane.
    const TP_SerialID laneKey = GetCompactionLaneKey(dbName);
    const int64_t appType = request.get(Indexing::IdxPruningRequestMsg::kAppType);

    auto item = std::make_unique<DbConsistencyCheckParam>(
        dbGroup, dbName, &IdxCTreeApp::ProcessIdxPruningRequestMsgStatic, param, laneKey);
    db_consistenty_req_t& req = item->GetReq();
    req.jobType = kJobTypePruning;
    req.jobId = 0;
    req.flagB = true;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(kJobTypePruning, dbName);
    // This application belongs to the check's request; the worker receives only the handler
    // parameter and makes another one from the same application type.
    req.application.reset(MakeWorkerApp(static_cast<unsigned long>(appType)));
    req.clientName = IdxCTreeDbManager::Instance()->GetClientName();
    req.appType = static_cast<uint32_t>(appType);
    req.dbGroup = dbGroup;
    req.dbName = dbName;

    KeskError err = QueueConsistencyCheck(std::move(item), laneKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessIdxPruningRequestMsgStatic(void* arg) {
    // Ownership is taken before anything else, so each return below frees the handler parameter.
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    JobLogScope logScope("Browse", 0);
    EvDebug& log = logScope.Log();

    using Indexing::IdxPruningRequestMsg;
    std::unique_ptr<IdxCTreeApp> app;
    const KeskError failure = MakeApplicationFor<IdxPruningRequestMsg>(
        *param, RequestOf<IdxPruningRequestMsg>(*param).get(IdxPruningRequestMsg::kAppType), "pruning", app);
    if (failure.IsError()) {
        // Nothing answers a pruning request: the refusal is only logged.
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Dropping request. Error:[%s]", failure.GetText().c_str());
        return nullptr;
    }
    std::unique_ptr<IdxPruningRequestMsg> copy;
    // Not null here, since MakeApplicationFor has already refused a request of another class. When
    // the request has to be converted, copy owns the converted message and must outlive the
    // retention call and the log line that reads request.
    IdxPruningRequestMsg* request = RequestAs(*param, copy);
    const auto retention = SubsystemSteps::Registered().retention;
    // A retention step that was not registered becomes a NotServed error and is logged like a
    // failure of the step itself.
    KeskError err = retention != nullptr ? retention(*app, request) : SubsystemSteps::NotServed(IDX_HERE, "retention");
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to process Idxpruning req for database [%s]. Error:[%s]",
                     request->get(Indexing::IdxPruningRequestMsg::kDbName).c_str(), err.GetText().c_str());
    }
    return nullptr;
}

}  // namespace I2
