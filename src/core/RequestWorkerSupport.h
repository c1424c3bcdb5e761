// What the request handlers and their pool workers share: reading the request of a handler
// parameter, the thread's job log, the answer of a missing application, sending a reply with the
// requester's time-out, and queuing on the database pool.
// Internal to the core's request handling; stateless, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/WorkerAppMaker.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/KeskThreadPool.h"
#include "framework/MsgHandlerParam.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskTypedMessage.h"

namespace I2 {

// The time-out, in seconds, of every reply a request worker sends.
constexpr int kReplyTimeout = 20;

// True when param carries a request of class T.
template <class T>
bool IsRequestOf(const MsgHandlerParam& param) {
    const KeskMessageBase* request = param.GetRequest();
    return request != nullptr && request->getTagID() == T::kClassHash;
}

// The request of param as a view of class T; an empty T when param carries no request of that class,
// so that every field reads as unset.
template <class T>
KeskCRef<T> RequestOf(const MsgHandlerParam& param) {
    static const T kNoRequest;
    if (!IsRequestOf<T>(param)) return kNoRequest;
    return KeskCRef<T>(*param.GetRequest());
}

// 22 "The request is not a <what> request": the answer to a request of another class (or none).
KeskError NotARequestOf(const FXCodeLocation& where, const char* what);

// The request of param as the typed class T: the request itself when it is one, else a copy made
// in holder when its class hash is T's; null when param carries no request of that class.
template <class T>
T* RequestAs(const MsgHandlerParam& param, std::unique_ptr<T>& holder) {
    if (!IsRequestOf<T>(param)) return nullptr;
    KeskMessageBase* request = param.GetRequest();
    if (auto* typed = dynamic_cast<T*>(request)) return typed;
    holder = std::make_unique<T>(*request);
    return holder.get();
}

// 1001 "Failed to create CTreeApp object for AppType [%d]".
KeskError AppNotCreatedError(const FXCodeLocation& where, int64_t appType);

// The start every pool worker of a request shares. The worker owns the handler parameter it is
// given (arg, a MsgHandlerParam*) from here on; null when it was given none.
inline std::unique_ptr<MsgHandlerParam> TakeHandlerParam(void* arg) {
    return std::unique_ptr<MsgHandlerParam>(static_cast<MsgHandlerParam*>(arg));
}

// The application a worker runs its request of class T on, made for appType once param is seen
// to carry a T. The failure is what the requester is to hear: NotARequestOf(what) for a request
// of another class, AppNotCreatedError for an application type that names none; app is null then.
template <class T>
KeskError MakeApplicationFor(const MsgHandlerParam& param, int64_t appType, const char* what,
                             std::unique_ptr<IdxCTreeApp>& app) {
    app.reset();
    if (!IsRequestOf<T>(param)) return NotARequestOf(IDX_HERE, what);
    app.reset(MakeWorkerApp(static_cast<unsigned long>(appType)));
    if (!app) return AppNotCreatedError(IDX_HERE, appType);
    return KeskError();
}

// Sends reply on param's connection with the reply time-out. A failure (also: no connection) is
// returned; timedOut tells whether the send timed out.
KeskError SendReply(MsgHandlerParam& param, const KeskMessageBase& reply, bool& timedOut);

// Queues fn(item) on the database pool, under key when hasKey. Fails when the pool refuses; the
// item then stays the caller's.
KeskError QueueOnDbPool(bool hasKey, TP_SerialID key, KeskWorkerFn fn, void* item);

// The requester's session, held while a worker answers: taken when made, given back at Release or
// when the scope ends, once. A failure to take it is logged on log at level -1 ("Failed to acquire
// session from handle [%lld], err [%s]" followed by afterAcquireFailure, which says what the worker
// does about it); a failure to give it back at releaseLogLevel.
// REQUIRES: param and log outlive the object.
class RequesterSession {
public:
    RequesterSession(MsgHandlerParam& param, EvDebug& log, int releaseLogLevel,
                     const std::string& afterAcquireFailure = "");
    ~RequesterSession() { Release(); }
    RequesterSession(const RequesterSession&) = delete;
    RequesterSession& operator=(const RequesterSession&) = delete;

    // False when the session could not be taken: nothing can be answered then.
    bool IsHeld() const { return m_held; }
    void Release();

private:
    MsgHandlerParam& m_param;
    EvDebug& m_log;
    int m_releaseLogLevel;
    bool m_held = false;
};

// The thread's log for the length of a worker: the "IndexServer" log, tagged with the job id
// when it is not 0.
class JobLogScope {
public:
    explicit JobLogScope(uint64_t jobId);
    // The log of the given name instead.
    JobLogScope(const std::string& logName, uint64_t jobId);
    JobLogScope(const JobLogScope&) = delete;
    JobLogScope& operator=(const JobLogScope&) = delete;

    EvDebug& Log() { return m_log; }

private:
    EvDebugFileInstance m_instance;
    ThLvlEvDebugFileInstance m_threadLog;
    EvDebug m_log;
};

}  // namespace I2

namespace I2 {

// Answers a lock or unlock request that was not carried out: takes the session, sends the
// LockIdxDBResp with locked 0 and the failure's text, gives the session back. Fails (22) only when
// the session cannot be taken; nothing is sent then.
KeskError AnswerLockRequestFailed(MsgHandlerParam& param, const KeskError& failure);

// Answers a database-validation request that was not carried out with a ValidateDbResp of status
// 1 (failed) and the failure's text, under label, through ReplyRequest.
void AnswerValidateDbFailed(MsgHandlerParam& param, const std::string& label, const KeskError& failure);

// Answers a data-validation request with a DataValidationResp carrying result's number and text,
// through ReplyRequest. A failed send is not reported: callers log result either way.
void AnswerDataValidation(MsgHandlerParam& param, const KeskError& result);

}  // namespace I2
