// The database-validation worker: a validate-db request (start, stop, status, clean) run on the
// database pool against the registry of running validations (ValidateDbRequestHandler). Core's
// handler queues it through the step the maintenance subsystem registers.
#include <memory>

#include "base/IdxUtils.h"
#include "base/ScopeExit.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "framework/MsgHandlerParam.h"
#include "maintenance/ValidateDbRequestHandler.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

namespace {

enum ValidateOperation : int64_t { kStart = 0, kStop = 1, kStatus = 2, kClean = 3 };

}  // namespace

void* IdxCTreeApp::ProcessValidateDbReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    EvDebug log;
    const auto request = RequestOf<Indexing::ValidateDbReq>(*param);
    const std::string dbName = request.get(Indexing::ValidateDbReq::kDbName);
    const std::string joinedName = Utils::FormBackupSetAndDbName(request.get(Indexing::ValidateDbReq::kGroup), dbName);
    const long long handle = static_cast<long long>(param->GetSessionHandle());
    // The answers go out on the requester's session, held until the request is carried out. The
    // operations free the parameter, so the session is given back through the server itself.
    KeskError sessionErr = param->AcquireSession();
    if (sessionErr.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Failed to acquire session from handle [%lld], err [%s]",
                     handle, sessionErr.GetText().c_str());
        return nullptr;
    }
    CKeskNetworkServer* server = param->GetNetworkServer();
    ScopeExit giveBackSession([server, handle] {
        if (server != nullptr) (void)server->ReleaseSession(handle);  // a session gone is nothing to give back
    });

    ValidateDbRequestHandler* registry = ValidateDbRequestHandler::Instance();
    const int64_t operation = request.get(Indexing::ValidateDbReq::kOperation);
    KeskError addResult;
    // A clean of a database without an entry has nothing to remove.
    if (operation != kClean && !registry->Exists(joinedName)) {
        log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Creating validator handler");
        // Whether it worked shows in GetApp below; the error says why when it did not.
        addResult = registry->AddValidator(joinedName, request.get(Indexing::ValidateDbReq::kAppType));
    }
    std::shared_ptr<IdxCTreeApp> app = registry->GetApp(joinedName);

    static const char* const kNames[] = {"START", "STOP", "STATUS", "CLEAN"};
    KeskError result;
    if (!IsRequestOf<Indexing::ValidateDbReq>(*param)) {
        result = NotARequestOf(IDX_HERE, "database validation");
    } else if (operation < kStart || operation > kClean) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Received UNKNOWN validate operation request for DB[%s] on session handle [%lld]", dbName.c_str(),
                     handle);
        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown validate operation [%lld]",
                                         static_cast<long long>(operation));
    } else if (!app) {
        result = addResult.IsError() ? addResult.Push(IDX_HERE)
                                     : FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Validator entry not found for DB[%s]",
                                                               joinedName.c_str());
    } else {
        log.DebugLvl(0, log.CallerName(__PRETTY_FUNCTION__), "Received validate %s request for DB[%s] on session handle [%lld]",
                     kNames[operation], dbName.c_str(), handle);
        // Each operation answers the requester and deletes the parameter.
        MsgHandlerParam* handed = param.release();
        switch (operation) {
        case kStart: result = app->ProcessValidateDbStartReq(handed); break;
        case kStop: result = app->ProcessValidateDbStopReq(handed); break;
        case kStatus: result = app->ProcessValidateDbStatusReq(handed); break;
        default: result = app->ProcessValidateDbCleanReq(handed); break;
        }
    }
    if (param) {
        // Not carried out: the requester hears why instead of waiting for an answer that never comes.
        AnswerValidateDbFailed(*param, "validation request", result);
    }
    if (result.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Failed to process validate request on session for handle [%lld], err [%s]",
                     handle, result.GetText().c_str());
    }
    return nullptr;
}

}  // namespace I2
