// The database-validation and data-validation request handlers and their database-pool workers.
// Neither request passes the consistency check: the handler queues its worker with the handler
// parameter; the worker runs the request on the registry's or its own application.
#include <memory>

#include "base/IdxUtils.h"
#include "base/ScopeExit.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

KeskError IdxCTreeApp::HandleValidateDbReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    // No lane: a stop or status request must run while a start of the same database validates.
    const KeskWorkerFn validateDb = SubsystemSteps::Registered().validateDb;
    if (validateDb == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "database validation");
    KeskError err = QueueOnDbPool(false, 0, validateDb, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeApp::HandleDataValidationReq(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const std::string laneText = RequestOf<Indexing::DataValidationReq>(*param).get(Indexing::DataValidationReq::kDbName) + "_validation";
    KeskError err = QueueOnDbPool(true, GetSerialIdForTP(laneText), &IdxCTreeApp::ProcessDataValidationReqStatic, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessDataValidationReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    const auto request = RequestOf<Indexing::DataValidationReq>(*param);
    JobLogScope jobLog(static_cast<uint64_t>(request.get(Indexing::DataValidationReq::kJob)));
    EvDebug& log = jobLog.Log();
    RequesterSession session(*param, log, 0);
    if (!session.IsHeld()) return nullptr;

    std::unique_ptr<IdxCTreeApp> app;
    KeskError result = MakeApplicationFor<Indexing::DataValidationReq>(
        *param, request.get(Indexing::DataValidationReq::kApplicationType), "data validation", app);
    if (result.IsError()) {
        AnswerDataValidation(*param, result);
    } else {
        const auto dataValidation = SubsystemSteps::Registered().dataValidation;
        result = dataValidation != nullptr ? dataValidation(*app, param.get())
                                           : SubsystemSteps::NotServed(IDX_HERE, "data validation");
    }
    if (result.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Failed to process data validation request for database [%s]. Error:[%s]",
                     request.get(Indexing::DataValidationReq::kDbName).c_str(), result.GetText().c_str());
    }
    return nullptr;
}

}  // namespace I2
