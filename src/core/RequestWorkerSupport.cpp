/*
 * Carries the steps that request handlers and their pool workers have in common: a handler queues
 * its worker on the database pool; the worker opens a job log, holds the requester's session where
 * it needs one, and sends a typed answer. Failures travel up as KeskError values with the place
 * pushed on, except in the answers that return nothing, which log or drop them. RequesterSession
 * and JobLogScope tie what they hold to a scope, so early returns in a worker give it back.
 */
#include "core/RequestWorkerSupport.h"

#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/KeskMessageBase.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetwork.h"

namespace I2 {

KeskError NotARequestOf(const FXCodeLocation& where, const char* what) {
    return FXErrorUtil::ErrorErrNo(where, 22, "The request is not a %s request", what);
}

KeskError AppNotCreatedError(const FXCodeLocation& where, int64_t appType) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Failed to create CTreeApp object for AppType [%d]",
                                   static_cast<int>(appType));
}

KeskError SendReply(MsgHandlerParam& param, const KeskMessageBase& reply, bool& timedOut) {
    timedOut = false;
    CKeskNetwork* connection = param.GetConnection();
    // Without a connection there is nothing to send on; timedOut stays false, so a caller can tell
    // this from a send that ran out of time.
    if (connection == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No connection to answer session handle [%lld]",
                                       static_cast<long long>(param.GetSessionHandle()));
    }
    KeskError err = connection->SendXMLMessage(reply, 0, kReplyTimeout, timedOut);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError QueueOnDbPool(bool hasKey, TP_SerialID key, KeskWorkerFn fn, void* item) {
    KeskThreadPool* pool = IdxCTreeDbManager::Instance()->GetDbPool();
    // Without hasKey the key is not passed on at all: the 0 that HandleValidateDbReqMsg gives is a
    // filler, not a lane.
    KeskError err = hasKey ? pool->doWork(key, fn, item) : pool->doWork(fn, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

RequesterSession::RequesterSession(MsgHandlerParam& param, EvDebug& log, int releaseLogLevel,
                                   const std::string& afterAcquireFailure)
    : m_param(param), m_log(log), m_releaseLogLevel(releaseLogLevel) {
    KeskError err = m_param.AcquireSession();
    if (err.IsError()) {
        m_log.DebugLvl(-1, m_log.CallerName(__PRETTY_FUNCTION__), "Failed to acquire session from handle [%lld], err [%s]%s",
                       static_cast<long long>(m_param.GetSessionHandle()), err.GetText().c_str(),
                       afterAcquireFailure.c_str());
        // m_held keeps its initial false, so Release and the destructor give nothing back.
        return;
    }
    m_held = true;
}

void RequesterSession::Release() {
    if (!m_held) return;
    // Cleared before the call, so a failed release is not tried again by the destructor.
    m_held = false;
    KeskError err = m_param.ReleaseSession();
    if (err.IsError()) {
        m_log.DebugLvl(m_releaseLogLevel, m_log.CallerName(__PRETTY_FUNCTION__),
                       "Failed to Release session for handle [%lld], err [%s]",
                       static_cast<long long>(m_param.GetSessionHandle()), err.GetText().c_str());
    }
}

JobLogScope::JobLogScope(uint64_t jobId) : JobLogScope("IndexServer", jobId) {}

// m_threadLog is built on m_instance before that is initialized; the name and job id are set in
// the body. Members are destroyed in reverse order, which ends m_threadLog before the m_instance
// it was given.
JobLogScope::JobLogScope(const std::string& logName, uint64_t jobId) : m_threadLog(m_instance) {
    m_instance.initialize(logName, jobId, false, "");
    m_log.initialize(logName, jobId, false, "");
}

}  // namespace I2

namespace I2 {

KeskError AnswerLockRequestFailed(MsgHandlerParam& param, const KeskError& failure) {
    EvDebug log;
    RequesterSession session(param, log, 0);
    if (!session.IsHeld()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to acquire Session");
    Indexing::LockIdxDBResp reply;
    reply.set(Indexing::LockIdxDBResp::kStatus, 0);
    reply.set(Indexing::LockIdxDBResp::kError, failure.GetText());
    bool timedOut = false;
    KeskError err = SendReply(param, reply, timedOut);
    // A failed send is only logged, with its time-out flag; the caller still gets success.
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Couldn't not acknowledge back to the requester for lock/unlock db.Error:[%s] TimedOut:[%s]",
                     err.GetText().c_str(), timedOut ? "true" : "false");
    }
    return KeskError();
}

void AnswerValidateDbFailed(MsgHandlerParam& param, const std::string& label, const KeskError& failure) {
    Indexing::ValidateDbResp reply;
    reply.set(Indexing::ValidateDbResp::kMessage, failure.GetText());
    // Status runs the other way from LockIdxDBResp: there 0 marks the failure, here 1 does.
    reply.set(Indexing::ValidateDbResp::kStatus, 1);
    KeskError err = param.ReplyRequest(reply, label, kReplyTimeout);
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Could not answer %s for session handle [%lld], err [%s]",
                     label.c_str(), static_cast<long long>(param.GetSessionHandle()), err.GetText().c_str());
    }
}

void AnswerDataValidation(MsgHandlerParam& param, const KeskError& result) {
    Indexing::DataValidationResp reply;
    reply.set(Indexing::DataValidationResp::kErrorCode, FXErrorUtil::GetErrNo(result));
    reply.set(Indexing::DataValidationResp::kErrorText, result.AsString());
    (void)param.ReplyRequest(reply, "data validation request", kReplyTimeout);
}

}  // namespace I2
