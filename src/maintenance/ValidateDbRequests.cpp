// The four operations of the validate-database request, run on the registry entry's application:
// START validates the database under the database manager's mutex of the database; STOP, STATUS
// and CLEAN act on the entry at once. Each answers the requester itself, and once more with
// status 1 when that answer or the operation failed, and frees the handler parameter.
#include <functional>
#include <memory>

#include "base/IdxUtils.h"
#include "base/ScopeExit.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/DbViewValidator.h"
#include "maintenance/ValidateDbRequestHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// The status values of an answer.
constexpr int64_t kAnswerStandingBy = 0;
constexpr int64_t kAnswerDone = 3;

std::string KeyOf(const MsgHandlerParam& param) {
    const auto request = RequestOf<Indexing::ValidateDbReq>(param);
    return Utils::FormBackupSetAndDbName(request.get(Indexing::ValidateDbReq::kGroup),
                                         request.get(Indexing::ValidateDbReq::kDbName));
}

void LogFailure(EvDebug& logger, const char* fn, const MsgHandlerParam& param, const KeskError& failure) {
    logger.DebugLvl(-1, fn, "Validation failed for Db [%s]. Error: [%s]",
                    RequestOf<Indexing::ValidateDbReq>(param).get(Indexing::ValidateDbReq::kDbName).c_str(),
                    failure.GetText().c_str());
}

}  // namespace

KeskError IdxCTreeApp::ProcessValidateDbStartReq(MsgHandlerParam* raw) {
    std::unique_ptr<MsgHandlerParam> param(raw);
    if (!param) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto request = RequestOf<Indexing::ValidateDbReq>(*param);
    const db_params_t params(request.get(Indexing::ValidateDbReq::kGroup), request.get(Indexing::ValidateDbReq::kDbName));
    const std::string key = KeyOf(*param);
    m_logger.DebugLvl(1, fn, "Started validating DB [%s]", params.dbName.c_str());

    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    const bool mutexHeld = manager->AcquireDbMutex(key);
    ScopeExit releaseMutex([&] {
        if (mutexHeld) manager->ReleaseDbMutex(key);
    });
    KeskError result;
    if (!mutexHeld) {
        // Validating beside another holder of the database (a compaction, a deletion) could read
        // a database being replaced or removed.
        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to acquire Mutex for DB [%s].", key.c_str());
    } else {
        Indexing::DbProps props;
        result = manager->ReadDbProps(params, props);
        if (result.IsError()) result.Push(IDX_HERE);
    }
    if (result.IsSuccess()) {
        // The entry outlives a run: what an earlier run found may have been mended since, and is
        // no answer of this one.
        if (std::shared_ptr<DbViewValidator> validator = ValidateDbRequestHandler::Instance()->GetValidator(key)) {
            validator->ClearResults();
        }
        m_logger.DebugLvl(1, fn, "Running validation");
        result = ValidateDb(params, false);
        if (result.IsError()) result.Push(IDX_HERE);
    }
    if (result.IsSuccess()) {
        m_logger.DebugLvl(1, fn, "Validation finished successfully");
        ValidateDbRequestHandler* registry = ValidateDbRequestHandler::Instance();
        // A stop meant for this run ends with it, whether it came before a component or during one.
        const bool canceled = registry->ConsumeCancel(key);
        std::shared_ptr<DbViewValidator> validator = registry->GetValidator(key);
        Indexing::ValidateDbResp reply;
        reply.set(Indexing::ValidateDbResp::kStatus, kAnswerDone);
        reply.set(Indexing::ValidateDbResp::kResultCount,
                  validator ? static_cast<int64_t>(validator->GetResults().size()) : 0);
        if (canceled) reply.set(Indexing::ValidateDbResp::kMessage, "canceled");
        result = param->ReplyRequest(reply, "validation start", kReplyTimeout);
        if (result.IsError()) result.Push(IDX_HERE);
    }
    if (result.IsError()) {
        LogFailure(m_logger, fn, *param, result);
        AnswerValidateDbFailed(*param, "validation start", result);
    }
    return result;
}

namespace {

// STOP, STATUS and CLEAN: operation fills the answer of the entry of key, or fails.
KeskError AnswerEntryRequest(EvDebug& logger, const char* fn, MsgHandlerParam* raw, const char* label,
                             const std::function<KeskError(const std::string&, Indexing::ValidateDbResp&)>& operation) {
    std::unique_ptr<MsgHandlerParam> param(raw);
    if (!param) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    Indexing::ValidateDbResp reply;
    KeskError result = operation(KeyOf(*param), reply);
    if (result.IsSuccess()) result = param->ReplyRequest(reply, label, kReplyTimeout);
    if (result.IsError()) {
        result.Push(IDX_HERE);
        LogFailure(logger, fn, *param, result);
        AnswerValidateDbFailed(*param, label, result);
    }
    return result;
}

}  // namespace

KeskError IdxCTreeApp::ProcessValidateDbStopReq(MsgHandlerParam* param) {
    return AnswerEntryRequest(m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), param, "validation stop",
                              [](const std::string& key, Indexing::ValidateDbResp& reply) {
                                  ValidateDbRequestHandler* registry = ValidateDbRequestHandler::Instance();
                                  KeskError err = registry->CancelValidation(key, registry->EntryWaitSeconds());
                                  if (err.IsError()) return err.Push(IDX_HERE);
                                  reply.set(Indexing::ValidateDbResp::kStatus, kAnswerDone);
                                  reply.set(Indexing::ValidateDbResp::kMessage, "canceled");
                                  return KeskError();
                              });
}

KeskError IdxCTreeApp::ProcessValidateDbStatusReq(MsgHandlerParam* param) {
    return AnswerEntryRequest(m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), param, "validation status",
                              [](const std::string& key, Indexing::ValidateDbResp& reply) {
                                  const int status = ValidateDbRequestHandler::Instance()->Status(key);
                                  reply.set(Indexing::ValidateDbResp::kStatus, static_cast<int64_t>(status));
                                  reply.set(Indexing::ValidateDbResp::kMessage,
                                            status == kAnswerStandingBy                          ? "standing-by"
                                            : status == ValidateDbRequestHandler::kStatusPresent ? "running"
                                                                                                 : "failed");
                                  return KeskError();
                              });
}

KeskError IdxCTreeApp::ProcessValidateDbCleanReq(MsgHandlerParam* param) {
    return AnswerEntryRequest(m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), param, "validation clean",
                              [](const std::string& key, Indexing::ValidateDbResp& reply) {
                                  ValidateDbRequestHandler* registry = ValidateDbRequestHandler::Instance();
                                  KeskError err = registry->RemoveValidator(key, registry->EntryWaitSeconds());
                                  if (err.IsError()) return err.Push(IDX_HERE);
                                  reply.set(Indexing::ValidateDbResp::kStatus, kAnswerDone);
                                  reply.set(Indexing::ValidateDbResp::kMessage, "removed");
                                  return KeskError();
                              });
}

}  // namespace I2
