// The maintenance request handlers (data aging, compaction, lock and unlock, fail job, hard
// commit) and their database-pool workers. A handler only queues its worker with the handler
// parameter under the request's lane; the worker makes an application of its own, runs the
// request, answers where the request family answers, and deletes the parameter.
#include <memory>

#include "core/DBOwnershipGuard.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr int64_t kCompactKindDeleteDb = 8;

// Queues worker with param under the lane of laneText: the common road of the keyed handlers.
KeskError QueueUnderLaneOf(const std::string& laneText, KeskWorkerFn worker, MsgHandlerParam* param) {
    KeskError err = QueueOnDbPool(true, GetSerialIdForTP(laneText), worker, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Answers result (0 for success) in an App::GenericResp; a reply that cannot be sent is logged.
// REQUIRES: the session of param is held.
void SendGenericReply(EvDebug& log, MsgHandlerParam& param, const KeskError& result, const char* what) {
    App::GenericResp reply;
    reply.set(App::GenericResp::kErrorCode, static_cast<int64_t>(result.GetErrorCode()));
    bool timedOut = false;
    KeskError err = SendReply(param, reply, timedOut);
    if (err.IsError()) {
        log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__),
                     "Could not send the %s reply to the requester. Error:[%s] TimedOut:[%s]", what,
                     err.GetText().c_str(), timedOut ? "true" : "false");
    }
}

}  // namespace

// ---------------------------------------------------------------- data aging

KeskError IdxCTreeApp::HandleDataAgingReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const std::string dbName = RequestOf<Indexing::AfileTobackupSetGUID>(*param).get(Indexing::AfileTobackupSetGUID::kDbName);
    KeskError err = QueueUnderLaneOf(dbName, &IdxCTreeApp::ProcessDataAgingReqStatic, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessDataAgingReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    EvDebug log;
    RequesterSession session(*param, log, 0);
    if (!session.IsHeld()) return nullptr;
    const auto message = RequestOf<Indexing::AfileTobackupSetGUID>(*param);
    // Declared before the application and the reply, so it ends after both: a database that only
    // this request loaded goes back to the manager once the answer is out.
    DBOwnershipGuard ownership(message.get(Indexing::AfileTobackupSetGUID::kGroup),
                               message.get(Indexing::AfileTobackupSetGUID::kDbName));
    // Without an application there is nothing to age with: the requester hears the failure.
    std::unique_ptr<IdxCTreeApp> app;
    KeskError result = MakeApplicationFor<Indexing::AfileTobackupSetGUID>(
        *param, message.get(Indexing::AfileTobackupSetGUID::kAppType), "data aging", app);
    if (result.IsSuccess()) {
        std::unique_ptr<Indexing::AfileTobackupSetGUID> copy;
        result = app->AgeAfiles(RequestAs(*param, copy));
    }
    if (result.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Error while Aging afiles from DB [%s]. Error:[%s]",
                     message.get(Indexing::AfileTobackupSetGUID::kGroup).c_str(), result.GetText().c_str());
    }

    SendGenericReply(log, *param, result, "data aging");
    session.Release();
    return nullptr;
}

// ---------------------------------------------------------------- compaction

KeskError IdxCTreeApp::HandleCompactReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    // Acknowledgements run in parallel; only the follow-up work is serialised per compaction lane.
    KeskError err = QueueOnDbPool(false, 0, &IdxCTreeApp::ProcessCompactReqStatic, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessCompactReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    EvDebug log;
    const auto request = RequestOf<Indexing::CompactDbReq>(*param);
    const std::string dbName = request.get(Indexing::CompactDbReq::kDbName);
    // Without the session the request is dropped, and its parameter with it.
    RequesterSession session(*param, log, -1, " dropping compaction request for db [" + dbName + "]");
    if (!session.IsHeld()) return nullptr;
    if (!IsRequestOf<Indexing::CompactDbReq>(*param)) {
        // The empty acknowledgement would read as accepted: the requester hears the refusal instead.
        const KeskError refusal = NotARequestOf(IDX_HERE, "compaction");
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Dropping request. Error:[%s]", refusal.GetText().c_str());
        SendGenericReply(log, *param, refusal, "compaction");
        return nullptr;
    }
    const TP_SerialID laneKey = GetCompactionLaneKey(dbName);

    bool timedOut = false;
    KeskError err = SendReply(*param, Indexing::CompactDbResp(), timedOut);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Couldn't not send reply back to the requester for db compaction [%s]. Error:[%s] TimedOut:[%s]",
                     dbName.c_str(), err.GetText().c_str(), timedOut ? "true" : "false");
    }
    // Given back before the follow-up takes the parameter.
    session.Release();

    const SubsystemSteps& steps = SubsystemSteps::Registered();
    KeskWorkerFn followUp = steps.compactDb;
    if (request.has(Indexing::CompactDbReq::kOptions) && request.get(Indexing::CompactDbReq::kOptions) == kCompactKindDeleteDb) {
        followUp = steps.deleteDb;
    } else if (request.has(Indexing::CompactDbReq::kSplit) &&
               static_cast<int32_t>(request.get(Indexing::CompactDbReq::kSplit)) > 0) {
        followUp = steps.splitBackupset;
    }
    err = followUp != nullptr ? QueueOnDbPool(true, laneKey, followUp, param.get())
                              : SubsystemSteps::NotServed(IDX_HERE, "compaction");
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to queue compaction work for db [%s]. Error:[%s]",
                     dbName.c_str(), err.GetText().c_str());
        return nullptr;
    }
    param.release();  // the follow-up's now
    return nullptr;
}

// ---------------------------------------------------------------- lock and unlock

KeskError IdxCTreeApp::HandleLockDbReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    KeskError err = QueueUnderLaneOf(RequestOf<Indexing::LockIdxDBReq>(*param).get(Indexing::LockIdxDBReq::kDbName),
                                     &IdxCTreeApp::ProcessLockDbReqStatic, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessLockDbReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    const auto request = RequestOf<Indexing::LockIdxDBReq>(*param);
    JobLogScope jobLog(static_cast<uint64_t>(request.get(Indexing::LockIdxDBReq::kJob)));
    std::unique_ptr<IdxCTreeApp> app;
    const KeskError failure =
        MakeApplicationFor<Indexing::LockIdxDBReq>(*param, request.get(Indexing::LockIdxDBReq::kAppType), "lock", app);

    KeskError err;
    if (failure.IsError()) {
        // Nothing can be locked for another class's request or an unknown application: say so
        // to the requester.
        err = AnswerLockRequestFailed(*param, failure);
        if (err.IsSuccess()) err = failure;
    } else {
        const auto lockDb = SubsystemSteps::Registered().lockDb;
        err = lockDb != nullptr ? lockDb(*app, param.get()) : SubsystemSteps::NotServed(IDX_HERE, "lock");
    }
    if (err.IsError()) {
        EvDebug& log = jobLog.Log();
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to process Lock req for database [%s]. Error:[%s]",
                     request.get(Indexing::LockIdxDBReq::kDbName).c_str(), err.GetText().c_str());
    }
    return nullptr;
}

// ---------------------------------------------------------------- fail job

KeskError IdxCTreeApp::HandleFailJobMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    KeskError err = QueueUnderLaneOf(RequestOf<Indexing::FailJob>(*param).get(Indexing::FailJob::kDb),
                                     &IdxCTreeApp::ProcessFailJobReqStatic, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessFailJobReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    const auto message = RequestOf<Indexing::FailJob>(*param);
    JobLogScope jobLog(static_cast<uint64_t>(message.get(Indexing::FailJob::kJob)));
    std::unique_ptr<IdxCTreeApp> app;
    KeskError err =
        MakeApplicationFor<Indexing::FailJob>(*param, message.get(Indexing::FailJob::kAppType), "fail job", app);
    if (err.IsSuccess()) {
        std::unique_ptr<Indexing::FailJob> copy;
        err = app->ProcessFailJobReq(RequestAs(*param, copy));
    }
    if (err.IsError()) {
        EvDebug& log = jobLog.Log();
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to process fail job req for database [%s]. Error:[%s]",
                     message.get(Indexing::FailJob::kDb).c_str(), err.GetText().c_str());
        // A job that could not be failed still looks usable: the requester, who takes silence for
        // success, must hear of it.
        RequesterSession session(*param, log, 0);
        if (session.IsHeld()) SendGenericReply(log, *param, err, "fail job");
    }
    return nullptr;
}

KeskError IdxCTreeApp::ProcessFailJobReq(Indexing::FailJob* request) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    // The manager's own bookkeeping of the job; its outcome does not change the clean-up below.
    (void)IdxCTreeDbManager::Instance()->FailJob(*request);
    const auto failJob = SubsystemSteps::Registered().failJob;
    if (failJob == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "fail job");
    KeskError err = failJob(*this, request);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// ---------------------------------------------------------------- hard commit

KeskError IdxCTreeApp::HandleHardCommitReq(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    KeskError err = QueueUnderLaneOf(RequestOf<Indexing::HardCommitReq>(*param).get(Indexing::HardCommitReq::kDbName) + "_commit",
                                     &IdxCTreeApp::ProcessHardCommitReqStatic, param);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessHardCommitReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    const auto message = RequestOf<Indexing::HardCommitReq>(*param);
    const uint64_t jobId = static_cast<uint64_t>(message.get(Indexing::HardCommitReq::kJob));
    JobLogScope jobLog(jobId);
    EvDebug& log = jobLog.Log();
    RequesterSession session(*param, log, -1);
    if (!session.IsHeld()) return nullptr;

    std::unique_ptr<IdxCTreeApp> app;
    KeskError result = MakeApplicationFor<Indexing::HardCommitReq>(
        *param, message.get(Indexing::HardCommitReq::kApplicationType), "hard commit", app);
    if (result.IsSuccess()) {
        std::unique_ptr<Indexing::HardCommitReq> copy;
        const auto hardCommit = SubsystemSteps::Registered().hardCommit;
        result = hardCommit != nullptr ? hardCommit(*app, RequestAs(*param, copy))
                                       : SubsystemSteps::NotServed(IDX_HERE, "hard commit");
    }
    if (result.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Failed to hard commit job [%lu] job type [%lu] orbin num [%u] for subclient [%s]. Error:[%s]",
                     static_cast<unsigned long>(jobId), static_cast<unsigned long>(message.get(Indexing::HardCommitReq::kJobType)),
                     static_cast<unsigned>(message.get(Indexing::HardCommitReq::kOrbinNumber)),
                     message.get(Indexing::HardCommitReq::kSubclientGuid).c_str(), result.GetText().c_str());
    }

    Indexing::HardCommitResp reply;
    reply.set(Indexing::HardCommitResp::kErrorCode, FXErrorUtil::GetErrNo(result));
    reply.set(Indexing::HardCommitResp::kErrorText, result.AsString());
    bool timedOut = false;
    KeskError err = SendReply(*param, reply, timedOut);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Could not acknowledge back to the requester for hard commit request.Error:[%s] TimedOut:[%s]",
                     err.GetText().c_str(), timedOut ? "true" : "false");
    }
    return nullptr;
}

}  // namespace I2
