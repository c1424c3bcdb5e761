// The live-update request handler: it names the request's database in the browse request the
// update carries, packs the request into a DbConsistencyCheckParam and queues the check on the
// database's lane; the manager then runs the live-update worker.
#include <memory>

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

KeskError IdxCTreeApp::HandleLiveUpdateReq(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    // The update's request is written below: only a live-update request is taken.
    if (!IsRequestOf<Indexing::IdxLiveUpdateReq>(*param)) return NotARequestOf(IDX_HERE, "live update");

    Indexing::IdxLiveUpdateReq::Ref request(*param->GetRequest());
    const int64_t updateType = request.get(Indexing::IdxLiveUpdateReq::kUpdateType);
    if (updateType != 0 && (updateType < 3 || updateType > 7)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Unhandled live update request type [%d]",
                                       static_cast<int>(updateType));
    }
    const auto dbInfo = request.get(Indexing::IdxLiveUpdateReq::kDatabaseInfo);
    const std::string dbName = dbInfo.get(databrowse::DatabaseInfo::kDb);
    const std::string dbGroup = request.get(Indexing::IdxLiveUpdateReq::kGroup);
    const TP_SerialID laneKey = GetSerialIdForTP(dbName);
    const int64_t transactionId = request.get(Indexing::IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    const int64_t appType = request.get(Indexing::IdxLiveUpdateReq::kAppType);

    const KeskWorkerFn liveUpdate = SubsystemSteps::Registered().liveUpdate;
    if (liveUpdate == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "live update");
    auto item = std::make_unique<DbConsistencyCheckParam>(dbGroup, dbName, liveUpdate, param, laneKey);
    db_consistenty_req_t& req = item->GetReq();
    req.requestKind = 2;
    req.jobType = kJobTypeLiveUpdate;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(kJobTypeLiveUpdate, dbName + ":" + std::to_string(transactionId));
    req.jobId = static_cast<uint64_t>(transactionId);
    req.clientName = IdxCTreeDbManager::Instance()->GetClientName();
    req.appType = static_cast<uint32_t>(appType);
    req.dbGroup = dbGroup;
    req.dbName = dbName;
    req.transactionValue = static_cast<uint64_t>(transactionId - 1);
    req.application.reset(MakeWorkerApp(static_cast<unsigned long>(static_cast<int32_t>(appType))));

    // The update's browse request names the database the request is for, whatever it named before.
    {
        auto browse = request.edit(Indexing::IdxLiveUpdateReq::kBrowseRequest);
        auto targetInfo = browse.edit(databrowse::BrowseRequest::kTarget);
        auto target = targetInfo.edit(databrowse::IndexTargetInfo::kIndexTarget);
        auto indexDb = target.edit(databrowse::IndexTarget::kIndexDbInfo);
        auto indexDbInfo = indexDb.edit(databrowse::IndexDBInfo::kDatabaseInfo);
        indexDbInfo.set(databrowse::DatabaseInfo::kDb, dbName);
        for (auto subclient : indexDb.get(databrowse::IndexDBInfo::kSubclients)) {
            const int64_t value = subclient.get(databrowse::SubclientInfo::kField3);
            if (value == 0) continue;
            // emplace keeps the first value of a GUID text listed twice.
            req.subclientMap.emplace(subclient.get(databrowse::SubclientInfo::kGuid), static_cast<uint64_t>(value));
        }
    }

    KeskError err = QueueConsistencyCheck(std::move(item), laneKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
