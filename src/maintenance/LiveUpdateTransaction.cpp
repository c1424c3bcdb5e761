// The live-update transaction: its request entry, its answers and its end, and the pool routine of
// a tag or extent worker.
#include <memory>
#include <string>

#include "base/IdxUtils.h"
#include "core/BrowseRequestView.h"
#include "core/CoreRecords.h"
#include "core/IdxCTreeApp.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/DbConsistencyCheckItem.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "maintenance/LiveUpdateRequestHandler.h"

namespace I2 {

namespace {

using Indexing::IdxLiveUpdateReq;

// Each erase worker sends one end response, and that alone lowers m_outstanding. An error response
// only marks the failure, so counting it as well would end the transaction while workers still
// run.
constexpr int64_t kEndResponse = 5;
constexpr int64_t kErrorResponse = 3;

// Divides by 1024 * 1024, so 5242880 bytes print as 5.0; the result serves log lines only, and
// byte counts stay integers elsewhere.
double Megabytes(long long bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string DbNameOf(const IdxLiveUpdateReq& request) {
    return request.get(IdxLiveUpdateReq::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb);
}

db_params_t DbParamsOf(const IdxLiveUpdateReq& request) {
    return db_params_t(request.get(IdxLiveUpdateReq::kGroup), DbNameOf(request));
}

// The text of the first error a browse response carries; a generic one when it names none.
std::string ErrorTextOf(const databrowse::BrowseResponse& response) {
    const auto errors = response.get(databrowse::BrowseResponse::kErrors);
    if (errors.size() == 0) return "Error response from an erase worker";
    return errors[0].get(databrowse::BrowseError::kErrorText);
}

}  // namespace

// The parts are joined without separators, the transaction id last in decimal: group "g", database
// "d" and id 42 give "gd", the mangled view and component, then "42". The same component therefore
// gets another key in another transaction.
std::string LiveUpdateKeyText(const std::string& dbGroup, const std::string& dbName, const std::string& view,
                              const std::string& component, int64_t transactionId) {
    return dbGroup + dbName + Utils::MangleViewComponentId(view, component) + std::to_string(transactionId);
}

// Takes ownership of request, which End frees; jobInfo may be null, as the caller passes on the
// result of a cast.
LiveUpdateRequestHandler::LiveUpdateRequestHandler(Indexing::IdxLiveUpdateReq* request, LiveUpdateJobInfo* jobInfo)
    : m_request(request), m_jobAccess(jobInfo) {}

LiveUpdateRequestHandler::~LiveUpdateRequestHandler() = default;

// Takes the lock because end responses from several workers add to the sum while it is read.
long long LiveUpdateRequestHandler::GetSpaceReclaimed() {
    MutexLock lock(m_lock);
    return m_spaceReclaimed;
}

// The caller holds m_lock and has not yet called End, since the log line reads the request. A
// later failure replaces the text, but the flag stays set, so one failed worker among many is
// enough to keep the transaction from being recorded.
void LiveUpdateRequestHandler::RecordFailure(const std::string& text) {
    m_errorFlag = true;
    m_errorText = text;
    m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Error [%s] is transaction [%lld] ", text.c_str(),
                      static_cast<long long>(m_request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId)));
}

// Called with m_lock held, as the last use of the request. It does not delete the transaction
// itself, because the caller's MutexLock still refers to m_lock; done tells the code outside the
// lock to call Finish.
void LiveUpdateRequestHandler::End(bool& done) {
    m_request.reset();
    done = true;
}

// Counts the erase workers down under the lock. With three workers whose end responses carry 100,
// 0 and 50 bytes, m_outstanding goes 3, 2, 1, 0, the sum reaches 150, and the third call records
// and answers the transaction. m_outstanding must match the end responses still to come, or the
// transaction ends too early or not at all.
KeskError LiveUpdateRequestHandler::ProcessBrowseResponse(databrowse::BrowseResponse& response, bool& done) {
    MutexLock lock(m_lock);
    const int64_t type = response.get(databrowse::BrowseResponse::kResponseType);
    if (type == kErrorResponse) {
        // A worker that failed leaves its component unerased: the transaction must not be
        // recorded as done. Its end response still follows and counts it.
        RecordFailure(ErrorTextOf(response));
        return KeskError();
    }
    // Other response types are logged and dropped: they neither count as an end nor touch the sum,
    // and done keeps the caller's value.
    if (type != kEndResponse) {
        std::string text;
        (void)response.serialize(text, false);  // only for the log line
        m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Unhandled request [%s]", text.c_str());
        return KeskError();
    }
    m_spaceReclaimed +=
        response.get(databrowse::BrowseResponse::kResult).get(databrowse::BrowseResult::kSpaceReclaimed);
    // Decrement and test happen under m_lock, so exactly one caller sees zero and runs the closing
    // steps.
    if (--m_outstanding > 0) return KeskError();
    KeskError result;
    // When a worker failed, result stays a success: the failure shows in the log and in the
    // missing record, while the return value carries only the outcome of recording and answering.
    if (m_errorFlag) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Live update transaction [%lld] failed, nothing recorded. Error [%s]",
                          static_cast<long long>(m_request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId)),
                          m_errorText.c_str());
    } else {
        result = AllWorkersDone();
    }
    // Comes after the log line and AllWorkersDone, which still read the request, and runs on their
    // failure too, so the transaction ends whatever the outcome.
    End(done);
    return result;
}

// Runs once, with m_lock held, from the last end response of an erase without failures. It stops
// at the first error of recording or answering; a usage update that fails is only logged and does
// not hold back the answer.
KeskError LiveUpdateRequestHandler::AllWorkersDone() {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const int64_t transactionId = m_request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    m_logger.DebugLvl(1, caller, "Total space reclaimed by live update transaction [%lld] [%f MB]",
                      static_cast<long long>(transactionId), Megabytes(m_spaceReclaimed));
    // Unrecorded, the transaction must not be answered as done: it comes again, and its erased
    // bytes are carried to that run. Recorded but not answered, it comes again too, but is found
    // done and erases nothing: its usage is sent now or never.
    KeskError err = RecordDone(true);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_spaceReclaimed != 0) SendUsage(transactionId);
    err = AnswerDone();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Reports the erased bytes to the management server. It returns nothing because the transaction is
// already recorded by now, and a failure here must not keep AnswerDone from running.
void LiveUpdateRequestHandler::SendUsage(int64_t transactionId) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    App::FSBackupSetUsage usage;
    usage.set(App::FSBackupSetUsage::kKind, 1);
    usage.set(App::FSBackupSetUsage::kDatabase, DbNameOf(*m_request));
    // The usage is sent as a change, hence the minus sign: 5242880 reclaimed bytes go out as
    // -5242880, and the success line reports 5.0 MB.
    usage.set(App::FSBackupSetUsage::kBytes, -static_cast<int64_t>(m_spaceReclaimed));
    App::GenericEntityResponse answer;
    KeskError sent = Utils::ExecuteAppMgrSP(App::FSBackupSetUsage::kClassHash, usage, answer);
    // The call can fail in itself or be answered with an error. An answer without an error code
    // counts as an error too; only a code of 0 that is present is a success.
    if (sent.IsError()) {
        m_logger.DebugLvl(-1, caller, "Failed to update the backupset usage to VQ. Error [%s]", sent.GetText().c_str());
    } else if (!answer.has(App::GenericEntityResponse::kErrorCode) ||
               answer.get(App::GenericEntityResponse::kErrorCode) != 0) {
        m_logger.DebugLvl(-1, caller,
                          "Received error response while updating 'file system usage update' information for "
                          "transactoin [%lld]",
                          static_cast<long long>(transactionId));
    } else {
        m_logger.DebugLvl(1, caller, "Successfully updated the backupset usage to VQ reducing the the usage by [%f MB]",
                          Megabytes(m_spaceReclaimed));
    }
}

// Reads the stored properties, changes them and writes them back whole, so fields not touched here
// keep their values. An erase also resets kField3 of every component in every view; tag and extent
// updates pass false and leave it alone.
KeskError LiveUpdateRequestHandler::RecordDone(bool erase) {
    const db_params_t params = DbParamsOf(*m_request);
    Indexing::DbProps props;
    KeskError err = IdxCTreeDbManager::Instance()->ReadDbProps(params, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    props.set(Indexing::DbProps::kLastLiveUpdateTransactionId,
              m_request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId));
    if (erase) {
        for (auto view : props.edit(Indexing::DbProps::kViews)) {
            for (auto component : view.edit(Indexing::DbView::kComponents)) {
                component.set(Indexing::DbComponent::kField3, 0);
            }
        }
    }
    // Until this call the changes exist only in the local props, so an error further up leaves the
    // stored properties as they were.
    err = IdxCTreeDbManager::Instance()->FlushDbProps(params, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Reads group, name and id from the request, so it must run before End. Both paths call it only
// after RecordDone succeeded.
KeskError LiveUpdateRequestHandler::AnswerDone() {
    const db_params_t params = DbParamsOf(*m_request);
    Indexing::IdxLiveUpdateResp answer;
    answer.set(Indexing::IdxLiveUpdateResp::kStatus, 1);
    answer.set(Indexing::IdxLiveUpdateResp::kDbName, params.dbName);
    answer.set(Indexing::IdxLiveUpdateResp::kGroup, params.dbGroup);
    answer.set(Indexing::IdxLiveUpdateResp::kTransactionId, m_request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId));
    answer.set(Indexing::IdxLiveUpdateResp::kDone, 1);
    KeskError err = IdxCTreeDbManager::Instance()->SendMsgToLogManager(answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The counterpart of ProcessBrowseResponse for tag and extent workers. Here one answer both
// reports a failure and counts the worker. If the first of two workers fails and the second
// succeeds, the second brings the count to zero, finds m_errorFlag set, skips recording and
// answering, and still ends the transaction.
KeskError LiveUpdateRequestHandler::ProcessLiveUpdateWorkerResponse(LiveUpdateWorkerResponse answer, bool& done) {
    MutexLock lock(m_lock);
    KeskError result;
    if (answer.error.IsError()) {
        RecordFailure(answer.error.AsString());
        result = answer.error;
    }
    // A worker that is not the last gets back its own error, or a success; done stays untouched.
    if (--m_outstanding > 0) return result;
    if (!m_errorFlag) {
        // Unrecorded, the transaction must not be answered as done: it comes again.
        result = RecordDone(false);
        if (result.IsSuccess()) result = AnswerDone();
    }
    End(done);
    return result;
}

// Call it without m_lock, once done was set or when no worker was launched. The identifier is
// copied first because the delete destroys its source, and the delete comes before the release so
// that the transaction's own access to the job is gone by then.
void LiveUpdateRequestHandler::Finish(LiveUpdateRequestHandler* transaction) {
    const std::string identifier = transaction->GetJobIdentifier();
    delete transaction;
    (void)IdxCTreeDbManager::Instance()->ReleaseJobInfo(identifier, false, false);  // harmless when gone
}

// Logs first, since Finish deletes the transaction; release() hands over the raw pointer so that
// it is not deleted twice. A successful why means the fan-out found nothing to work on.
void LiveUpdateRequestHandler::EndWithoutWorkers(std::unique_ptr<LiveUpdateRequestHandler> transaction,
                                                 const KeskError& why) {
    EvDebug log;
    log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                 "Live update transaction [%s] launched no worker; it is dropped unrecorded. Reason [%s]",
                 transaction->GetJobIdentifier().c_str(), why.IsError() ? why.GetText().c_str() : "no view or component");
    Finish(transaction.release());
}

// The transaction id is copied here because End frees the request while this handler may live on;
// without a transaction or request it is 0.
LiveUpdateResponseHandler::LiveUpdateResponseHandler(LiveUpdateRequestHandler* transaction, BrowseSession& session,
                                                     const std::string& text1, const std::string& text2)
    : BrowseResponseHandler(session, text1, text2),
      m_transaction(transaction),
      m_transactionId(transaction != nullptr && transaction->GetRequest() != nullptr
                          ? transaction->GetRequest()->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId)
                          : 0) {}

// Puts this handler's own byte count into the response before passing it on, because
// ProcessBrowseResponse takes the sum from there. After the transaction has ended, m_transaction
// is null and further responses return at once.
KeskError LiveUpdateResponseHandler::HandleBrowseResponse(databrowse::BrowseResponse& response) {
    if (m_transaction == nullptr) return KeskError();
    response.edit(databrowse::BrowseResponse::kResult).set(databrowse::BrowseResult::kSpaceReclaimed, m_spaceReclaimed);
    bool done = false;
    KeskError err = m_transaction->ProcessBrowseResponse(response, done);
    if (done) {
        // The member is cleared before the delete, so this handler never keeps a pointer to a
        // deleted transaction.
        LiveUpdateRequestHandler* ended = m_transaction;
        m_transaction = nullptr;
        LiveUpdateRequestHandler::Finish(ended);
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

namespace {

// Runs the fan-out of the request's update type; launched: some worker was queued.
KeskError FanOut(LiveUpdateRequestHandler& transaction, IdxCTreeApp& app, IdxLiveUpdateReq& request,
                 LiveUpdateJobInfo* jobInfo, bool& launched) {
    EvDebug log;
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    const int64_t transactionId = request.get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    const int32_t updateType = static_cast<int32_t>(request.get(IdxLiveUpdateReq::kUpdateType));
    // An error may come back together with launched set, when some workers were queued before it;
    // those workers then end the transaction.
    switch (updateType) {
        case 0: {
            // The erase selects by its paths and erase time alone: no version filter of the job
            // is read by it, so none is filled.
            databrowse::BrowseRequest browse(request.get(IdxLiveUpdateReq::kBrowseRequest));
            log.DebugLvl(3, caller, "Cross Component browse session [%s] started for live update request transaction id [%lld] ",
                         BrowseRequestView::SessionIdOf(browse).c_str(), static_cast<long long>(transactionId));
            return transaction.ProcessEraseReq(&app, &request, jobInfo, launched);
        }
        case 3:
        case 4:
        case 5:
            log.DebugLvl(1, caller, "Cross Component live update started for request transactionId [%lld]",
                         static_cast<long long>(transactionId));
            return transaction.ProcessTagReq(&app, &request, jobInfo, launched);
        case 6:
        case 7:
            log.DebugLvl(1, caller, "Cross Component live update started for request transactionId [%lld]",
                         static_cast<long long>(transactionId));
            return transaction.ProcessExtentUpdateReq(&app, &request, jobInfo, launched);
        // Types such as 1 and 2 land here with launched still false, so the caller drops the
        // transaction.
        default:
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Unhandled live update request type [%d]", updateType);
    }
}

}  // namespace

// Thread entry that owns arg. It copies what it needs from the request, builds an application,
// holds the job, and lets FanOut queue the workers. Afterwards the transaction belongs either to
// those workers or, if none was queued, to EndWithoutWorkers.
void* IdxCTreeApp::ProcessLiveUpdateReqStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param(static_cast<MsgHandlerParam*>(arg));
    if (!param || param->GetRequest() == nullptr ||
        param->GetRequest()->getTagID() != IdxLiveUpdateReq::kClassHash) {
        return nullptr;
    }
    EvDebug log;
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    // The values are copied out now because DetachRequest below takes the request away from param.
    const IdxLiveUpdateReq::CRef peek(*param->GetRequest());
    const std::string dbName = peek.get(IdxLiveUpdateReq::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb);
    const std::string dbGroup = peek.get(IdxLiveUpdateReq::kGroup);
    const int64_t transactionId = peek.get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    const int64_t appType = peek.get(IdxLiveUpdateReq::kAppType);

    // Made before anything is detached or held, so on failure param alone cleans up.
    std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(static_cast<unsigned long>(static_cast<int32_t>(appType))));
    if (!app) {
        log.DebugLvl(-1, caller, " Failed to create CTreeApp object for AppType [%d], EngineType [%d]",
                     static_cast<int>(appType), static_cast<int>(IdxCTreeDbManager::Instance()->GetDbEngineType()));
        return nullptr;
    }
    // The transaction owns the request from here on; a request of the message class only by its
    // hash is copied into the typed class.
    std::unique_ptr<KeskMessageBase> detached(param->DetachRequest());
    auto* typed = dynamic_cast<IdxLiveUpdateReq*>(detached.get());
    // detached gives up ownership only when the cast succeeded; otherwise it keeps the original
    // and frees it on return, after the copy was made.
    IdxLiveUpdateReq* request = typed != nullptr ? static_cast<IdxLiveUpdateReq*>(detached.release())
                                                 : new IdxLiveUpdateReq(*detached);

    // Database "db1" and transaction 42 give "db1:42" as the job's own part, so a repeated request
    // maps to the same job.
    const std::string identifier =
        IndexingJobInfo::JobIdentifier(kJobTypeLiveUpdate, dbName + ":" + std::to_string(transactionId));
    bool created = false;
    AccessJobInfo held = IdxCTreeDbManager::Instance()->HoldJobInfo(kJobTypeLiveUpdate, identifier, dbGroup, dbName,
                                                                    created, 0);
    auto* jobInfo = dynamic_cast<LiveUpdateJobInfo*>(held.get());
    app->SetJobInfoObject(jobInfo);
    // The hold may return a job that existed before, and a quit flag left on it would carry over
    // into this run.
    if (jobInfo != nullptr) jobInfo->ResetQuitFlag();
    log.DebugLvl(3, caller, "Starting liveUpdate job [%s]", identifier.c_str());

    auto transaction = std::make_unique<LiveUpdateRequestHandler>(request, jobInfo);
    transaction->SetJobIdentifier(identifier);
    bool launched = false;
    KeskError err = FanOut(*transaction, *app, *request, jobInfo, launched);
    // app is declared before held and so destroyed after it; clearing the pointer keeps app from
    // outliving the job it points at.
    app->SetJobInfoObject(nullptr);
    if (err.IsError()) log.DebugLvl(-1, caller, "Error in handling live udpate[%s]", err.GetText().c_str());
    // Once workers were launched, the last of them may already have deleted the transaction and
    // its request, so neither is dereferenced on that path.
    if (!launched) {
        // This hold goes first, since EndWithoutWorkers asks the manager to release the same job.
        held.reset();
        LiveUpdateRequestHandler::EndWithoutWorkers(std::move(transaction), err);
        return nullptr;
    }
    // The workers own the transaction now; the last of them ends it.
    (void)transaction.release();
    return nullptr;
}

// Thread routine of one tag or extent worker. It owns param, while the transaction and request
// behind it are shared with the other workers. Every path past the null check must give exactly
// one answer, or m_outstanding never reaches zero.
void* IdxCTreeApp::StartUpdateComponent(void* arg) {
    std::unique_ptr<LiveUpdateParam_t> param(static_cast<LiveUpdateParam_t*>(arg));
    EvDebug log;
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    if (!param) {
        log.DebugLvl(-1, caller, "Null Argument Passed to IdxCTreeApp::StartUpdateComponent");
        return nullptr;
    }
    const IdxLiveUpdateReq& request = *param->request;
    LiveUpdateWorkerResponse answer;
    answer.transactionId = request.get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    const int64_t appType = request.get(IdxLiveUpdateReq::kAppType);
    {
        // The inner scope destroys the application before the answer is given, because after the
        // last answer the job information may be released.
        std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(static_cast<unsigned long>(static_cast<int32_t>(appType))));
        if (!app) {
            answer.error = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Object creation failed for apptype %d",
                                                   static_cast<int>(appType));
        } else {
            app->SetJobInfoObject(param->jobInfo);
            answer.error = app->DoLiveUpdate(param.get());
            app->SetJobInfoObject(nullptr);
        }
    }
    if (answer.error.IsSuccess()) {
        log.DebugLvl(-1, caller, "Processed transaction [%lld] successfully", static_cast<long long>(answer.transactionId));
    } else {
        log.DebugLvl(-1, caller, "Update request failed. Error [%s]. Request [%s]", answer.error.GetText().c_str(),
                     request.AsString().c_str());
    }
    // The request may be gone once the answer is given: it is not read after this.
    bool done = false;
    (void)param->transaction->ProcessLiveUpdateWorkerResponse(answer, done);  // the outcome is the transaction's
    // Only the worker that brought the count to zero sees done set. For the others the transaction
    // may be gone already, so they must not touch it.
    if (done) {
        LiveUpdateRequestHandler::Finish(param->transaction);
        param->transaction = nullptr;
    }
    return nullptr;
}

}  // namespace I2
