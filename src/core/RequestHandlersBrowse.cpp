// The browse road's handler and workers: HandleBrowseReqMsg reads what routing needs from a
// browse-type request and queues its work item on its pool and lane; StartBrowse answers it (the
// no-op itself, everything else through the browse dispatch, failures with a browse error reply);
// StartConsistencyCheck is the no-op's pool function. A browse over several index databases is
// queued to the fan-out entry that answers it (the cross-server or the checkpoint browse).
#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/CExtendedOptions.h"
#include "base/CStopWatch.h"
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/BrowseJob.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/BrowseRoad.h"
#include "core/DBOwnershipGuard.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/WorkerAppMaker.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetwork.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

using namespace BrowseRequestView;

constexpr int64_t kAdditionalFlagJobList = 9;

constexpr int kErrRebuildOrNoItems = 61;
constexpr int kErrForgetDatabase = 2022;
constexpr uint32_t kBrowseLogId = 203775417;
constexpr int kAbortTimeout = 30;

constexpr const char* kIndexError = "Index returned error. Please try later";
constexpr const char* kBusySession = "Please wait while your previous request is being processed";

std::atomic<BrowseQueueObserver> g_queueObserver{nullptr};

KeskError QueueBrowseItem(std::unique_ptr<DbConsistencyCheckParam>& item, bool nonDbPool, bool hasKey,
                          TP_SerialID key, KeskWorkerFn poolFn) {
    BrowseQueueObserver observer = g_queueObserver.load();
    if (observer != nullptr) {
        BrowseQueueRecord record;
        record.nonDbPool = nonDbPool;
        record.hasKey = hasKey;
        record.key = key;
        record.poolFn = poolFn;
        record.worker = item->GetWorker();
        record.item = item.get();
        observer(record);
    }
    KeskError err;
    if (nonDbPool && !IsBrowseRunningInline()) {
        err = IdxCTreeDbManager::Instance()->GetNonDbPool()->doWork(poolFn, item.get());
    } else {
        err = QueueOrRunOnDbPool(hasKey, key, poolFn, item.get());
    }
    if (err.IsError()) {
        // The host still owns what it handed in.
        item->DetachHandlerParam();
        return err.Push(IDX_HERE);
    }
    item.release();  // the pool's now (or, inline, already deleted by its worker)
    return KeskError();
}

// The request of an item's handler parameter, for reading and writing. An item without a browse
// request reads as an empty one.
class ItemRequest {
public:
    explicit ItemRequest(MsgHandlerParam* param) {
        if (param != nullptr) m_request = RequestAs<BrowseRequest>(*param, m_copy);
        if (m_request == nullptr) m_request = &m_empty;
    }
    BrowseRequest& Get() { return *m_request; }

private:
    std::unique_ptr<BrowseRequest> m_copy;
    BrowseRequest m_empty;
    BrowseRequest* m_request = nullptr;
};

}  // namespace

BrowseErrorReply GetBrowseErrorReply(int errNo, uint32_t consistencyState, uint64_t copyPrecedence) {
    BrowseErrorReply reply;
    switch (errNo) {
    case kErrRebuildOrNoItems:
        if (consistencyState == kConsistencyStateRebuilding) {
            reply.code = 10;
            reply.text = "No items found in the index, possibly index is being rebuilt. Please try later";
        } else {
            reply.code = 2;
            reply.text = "No Backups found for given time range with copy precedence " + std::to_string(copyPrecedence);
        }
        break;
    case 2:
        reply.code = 10;
        reply.text = "No items found in the index, possibly index is being rebuilt. Please try later";
        break;
    case 1003:
        reply.code = 10;
        reply.text = "Index is under maintenance. Please try later";
        break;
    case 1014:
        reply.code = 24;
        reply.text = "Extent validation failed for block level job.";
        break;
    case kErrForgetDatabase:
        reply.requeue = true;
        reply.code = 1;
        reply.text = kIndexError;
        break;
    default:
        reply.code = 1;
        reply.text = kIndexError;
        break;
    }
    return reply;
}

// Sends the error reply and the end response; a failed send aborts the connection, so that the
// requester does not wait for an end that will never come. Then the session is given back.
void AnswerBrowseError(EvDebug& log, BrowseSession& session, BrowseResponseHandler& handler, BrowseRequest& request,
                       const std::string& text, int code, const KeskError& cause) {
    KeskError sendErr = handler.SendErrorMessage(text, code);
    if (sendErr.IsSuccess()) {
        (void)handler.SendEndResponse();
    } else {
        if (CKeskNetwork* connection = session.GetConnection()) {
            CKeskNetworkStatus status;
            status.state = 2;
            status.code = -1;
            status.reason = 2;
            KeskError abortErr = connection->AbortConnection(status, kAbortTimeout, false);
            if (abortErr.IsError()) {
                log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                             "Session disconnect failed. Caller might wait for end message [%s]",
                             abortErr.GetText().c_str());
            }
        }
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to send error message to caller, err [%s]",
                     sendErr.GetText().c_str());
    }
    log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Error while processing browse request, err [%s]",
                 cause.GetText().c_str());
    (void)ReleaseBrowseSession(session, &request);
}

void AnswerBusySession(CKeskNetworkServer* server, int64_t sessionHandle, const std::string& workerId,
                       const std::string& sessionId) {
    BrowseSession busy(server, sessionHandle);
    BrowseResponseHandler busyHandler(busy, workerId, sessionId);
    (void)busyHandler.SendErrorMessage(kBusySession, 1);  // a requester that is gone cannot be told
}

// A browse running inline: see LocalBrowseRoad.cpp.
KeskError QueueOrRunOnDbPool(bool hasKey, TP_SerialID key, KeskWorkerFn fn, void* item) {
    if (IsBrowseRunningInline()) {
        fn(item);
        return KeskError();
    }
    return QueueOnDbPool(hasKey, key, fn, item);
}

void SetBrowseQueueObserverForTests(BrowseQueueObserver observer) { g_queueObserver.store(observer); }

namespace {

// The record's browse job, requester, application, database and option flags.
void FillRequestRecord(db_consistenty_req_t& req, KeskCRef<BrowseRequest> request, const std::string& dbGroup,
                       const std::string& dbName) {
    const BrowseJobOfRequest job = BrowseJobOf(request);
    req.jobType = job.type;
    req.jobId = job.number;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(req.jobType, SessionIdOf(request));
    req.clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    const unsigned long appType = AppTypeOf(request);
    req.appType = static_cast<uint32_t>(appType);
    req.application.reset(MakeWorkerApp(appType));
    req.dbGroup = dbGroup;
    req.dbName = dbName;
    const auto options = request.get(BrowseRequest::kOptions);
    req.optionFlag = options.has(databrowse::BrowseOptions::kOption63) &&
                     options.get(databrowse::BrowseOptions::kOption63) != 0;
    req.dataReq.option84 = options.get(databrowse::BrowseOptions::kOption84) != 0;
    req.entityValue = static_cast<uint32_t>(request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kInstallationId));
    if (request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_NOOP) {
        req.noOpFlag = true;
        req.flagB = true;
    }
}

// The time window the record narrows the index to: the copy precedence's to-time, and the
// request's time range when its flag asks for it.
void FillTimeWindow(db_consistenty_req_t& req, KeskCRef<BrowseRequest> request) {
    const auto advanced = request.get(BrowseRequest::kAdvancedConfig);
    const auto timeRange = request.get(BrowseRequest::kTimeRange);
    if (OptionOf(request, databrowse::BrowseOptions::kSynthFull) == 0 &&
        (req.jobType == kJobTypeBrowse || req.jobType == kJobTypeJobBrowse)) {
        req.copyPrecedence = static_cast<uint32_t>(advanced.get(databrowse::BrowseAdvancedConfig::kCopyPrecedence));
        if (req.copyPrecedence != 0) req.toTime = static_cast<uint32_t>(timeRange.get(databrowse::BrowseTimeRange::kToTime));
    }
    if (advanced.has(databrowse::BrowseAdvancedConfig::kTimeRangeFlag) &&
        advanced.get(databrowse::BrowseAdvancedConfig::kTimeRangeFlag) != 0) {
        req.fromTime = static_cast<uint32_t>(timeRange.get(databrowse::BrowseTimeRange::kFromTime));
        req.toTime = static_cast<uint32_t>(timeRange.get(databrowse::BrowseTimeRange::kToTime));
    }
}

// The jobs the request selects: the job list for validation (whose first job a committed-job
// query asks about) and the browse by job.
void FillJobSelection(db_consistenty_req_t& req, KeskCRef<BrowseRequest> request, EvDebug& log) {
    const auto settings =
        request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kAdvancedSettings);
    for (auto flag : settings.get(databrowse::BrowseAdvancedSettings::kJobSelection)
                         .get(databrowse::BrowseJobSelection::kAdditionalFlags)) {
        if (flag.get(databrowse::AdditionalFlag::kFlagType) != kAdditionalFlagJobList) continue;
        const std::string& value = flag.get(databrowse::AdditionalFlag::kValue);
        log.DebugLvl(2, log.CallerName(__PRETTY_FUNCTION__), "Job list for validation [%s]", value.c_str());
        databrowse::JobInfoList jobs;
        // A value that does not parse leaves the job list as it was.
        if (jobs.unserialize(value) == 0) req.dataReq.jobList = jobs;
        const auto parsed = databrowse::JobInfoList::CRef(req.dataReq.jobList);
        if (request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_COMMITTED_JOB_QUERY &&
            parsed.has(databrowse::JobInfoList::kDbJobInfos)) {
            const auto list = parsed.get(databrowse::JobInfoList::kDbJobInfos);
            if (list.begin() != list.end()) req.jobId = static_cast<uint64_t>((*list.begin()).get(databrowse::JobInfo::kJob));
        }
    }
    const auto byJob = settings.get(databrowse::BrowseAdvancedSettings::kBrowseByJob);
    if (byJob.get(databrowse::BrowseAdvancedConfigBrowseByJob::kJob) != 0) {
        req.dataReq.browseByJob = databrowse::BrowseAdvancedConfigBrowseByJob(byJob);
    }
}

// Each subclient's third field and cycle time, by its GUID, where they are set.
void FillSubclients(db_consistenty_req_t& req, KeskCRef<BrowseRequest> request) {
    for (auto subclient : IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients)) {
        const std::string guid = subclient.get(databrowse::SubclientInfo::kGuid);
        const int64_t field3 = subclient.get(databrowse::SubclientInfo::kField3);
        const int64_t cycleTime = subclient.get(databrowse::SubclientInfo::kCycleTime);
        if (field3 != 0) req.subclientMap[guid] = static_cast<uint64_t>(field3);
        if (cycleTime != 0) req.subclientCycleTimes[guid] = static_cast<uint64_t>(cycleTime);
    }
}

// A request served through the subclient index (a multi-client request always is: the option is
// set in the request for the worker): browsed across servers when it names several subclients
// or clients, cycle by cycle when its one subclient has checkpoints (unless it is an extent
// browse). crossServer: the item is for the cross-server entry.
void ChooseSubclientIndexRoad(DbConsistencyCheckParam& item, KeskRef<BrowseRequest> request, EvDebug& log,
                              bool& crossServer) {
    crossServer = false;
    db_consistenty_req_t& req = item.GetReq();
    const auto target = TargetOf(request);
    CExtendedOptions extended(target.get(databrowse::IndexTarget::kExtendedOptions));
    uint32_t subclientIndex = extended.getOptionAsUInt("SubClientIndex");
    const bool multiClient = target.get(databrowse::IndexTarget::kMultiClient) != 0;
    if (multiClient && subclientIndex == 0) {
        log.DebugLvl(0, log.CallerName(__PRETTY_FUNCTION__), "Multiclient request expected to have SubClientIndex enabled.");
        extended.setOption("SubClientIndex", 1);
        request.edit(BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kExtendedOptions, extended.toString());
        subclientIndex = 1;
    }
    if (subclientIndex == 0) return;
    req.viaSubclientIndex = true;
    req.serveFromBackupSet = extended.getOptionAsUInt("ServeBrowseFromBackupset") != 0;
    if (req.subclientMap.size() > 1 || multiClient) {
        crossServer = true;
        return;
    }
    // One subclient (an empty list takes the ordinary road): with per-cycle checkpoints it is
    // browsed cycle by cycle, unless it is an extent browse.
    const auto options = request.get(BrowseRequest::kOptions);
    const bool extent = options.has(databrowse::BrowseOptions::kExtent) && options.get(databrowse::BrowseOptions::kExtent) != 0;
    const auto subclients = IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients);
    auto first = subclients.begin();
    if (first == subclients.end() || extent) return;
    auto subclient = *first;
    const auto checkpoints = subclient.get(databrowse::SubclientInfo::kCheckpoints);
    if (checkpoints.begin() == checkpoints.end()) return;
    req.dataReq.subclient = databrowse::SubclientInfo(subclient);
    req.dataReq.fromTime =
        static_cast<int32_t>(request.get(BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kFromTime));
    // Without the cross-component subsystem's worker the browse stays on the one database.
    if (const KeskWorkerFn multiIndexBrowse = SubsystemSteps::Registered().multiIndexBrowse) item.SetWorker(multiIndexBrowse);
}

// Whether the request runs on its session's lane: a find of one object by its GUID alone does not
// wait behind the database's queued work. Such a find is marked a GUID lookup for the worker.
bool TakesSessionLane(KeskRef<BrowseRequest> request) {
    if (request.get(BrowseRequest::kOpType) != databrowse::BROWSE_OPCODE_FIND) return false;
    const auto settings =
        request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kAdvancedSettings);
    if (!FirstPathIsGuidOnly(request) && settings.get(databrowse::BrowseAdvancedSettings::kGuidLookup) == 0) return false;
    request.edit(BrowseRequest::kAdvancedConfig)
        .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
        .set(databrowse::BrowseAdvancedSettings::kGuidLookup, 1);
    return true;
}

}  // namespace

KeskError IdxCTreeApp::HandleBrowseReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    RegisterBrowseJobInfoFactory();
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    EvDebug log;

    // The handler writes into the request the worker reads: the client name, the subclient-index
    // option and the GUID-lookup flag. A parameter without a browse request reads as an empty one.
    KeskMessageBase* given = param->GetRequest();
    BrowseRequest noRequest;
    KeskRef<BrowseRequest> request = given != nullptr && given->getTagID() == BrowseRequest::kClassHash
                                         ? KeskRef<BrowseRequest>(*given)
                                         : KeskRef<BrowseRequest>(noRequest);
    const int64_t opCode = request.get(BrowseRequest::kOpType);
    if (request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName).empty()) {
        request.edit(BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientName, manager->GetClientName());
    }
    const std::string sessionId = SessionIdOf(request);
    const TP_SerialID sessionKey = GetSerialIdForTP(sessionId);
    const auto indexDb = IndexDbOf(request);
    const std::string dbName = indexDb.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb);
    const std::string dbGroup = indexDb.get(databrowse::IndexDBInfo::kBackupSet);
    auto item = std::make_unique<DbConsistencyCheckParam>(dbGroup, dbName, &IdxCTreeApp::StartBrowse, param, sessionKey);

    if (opCode == databrowse::BROWSE_OPCODE_STOP) {
        // A stop must overtake the session's queued work: it runs at once, without the check.
        (void)manager->ClearPendingRequestForSession(Utils::FormBackupSetAndDbName(dbGroup, dbName), sessionId);
        KeskError err = QueueBrowseItem(item, false, false, 0, &IdxCTreeApp::StartBrowse);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    db_consistenty_req_t& req = item->GetReq();
    FillRequestRecord(req, request, dbGroup, dbName);
    FillTimeWindow(req, request);
    FillJobSelection(req, request, log);
    FillSubclients(req, request);
    bool crossServer = false;
    ChooseSubclientIndexRoad(*item, request, log, crossServer);
    if (crossServer) {
        const KeskWorkerFn crossServerBrowse = SubsystemSteps::Registered().crossServerBrowse;
        if (crossServerBrowse == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "cross-server browse");
        KeskError err = QueueBrowseItem(item, true, false, 0, crossServerBrowse);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    const TP_SerialID key = TakesSessionLane(request) ? sessionKey : GetSerialIdForTP(dbName);
    log.DebugLvl(3, log.CallerName(__PRETTY_FUNCTION__),
                 "Starting worker thread for consistency check serial id [%lld] database [%s] request [%s]",
                 static_cast<long long>(key), dbName.c_str(), req.jobIdentifier.c_str());
    const bool isNoop = opCode == databrowse::BROWSE_OPCODE_NOOP;
    KeskError err = QueueBrowseItem(item, false, true, key,
                                    isNoop ? &IdxCTreeApp::StartConsistencyCheck : &IdxCTreeDbManager::CheckDbConsistencyAndHandle);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::StartBrowse(void* arg) {
    std::unique_ptr<DbConsistencyCheckParam> item(static_cast<DbConsistencyCheckParam*>(arg));
    if (!item) return nullptr;
    CStopWatch watch;
    watch.start();
    MsgHandlerParam* param = item->GetHandlerParam();
    ItemRequest itemRequest(param);
    BrowseRequest& request = itemRequest.Get();
    const std::string sessionId = SessionIdOf(request);
    const auto target = TargetOf(request);

    const uint64_t jobNumber = BrowseJobOf(request).number;
    EvDebugFileInstance::setDefaultMaxLogVersions(kBrowseLogId, 5);
    JobLogScope logScope("Browse", jobNumber);
    EvDebug& log = logScope.Log();
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);

    std::string host;
    std::string process;
    int processId = 0;
    if (param != nullptr) param->GetCallingHostDetails(host, process, processId);
    const std::string dbName = item->GetDbName();
    log.DebugLvl(1, caller, "Received Browse Request From Client [%s] Process [%s] PID[%lu] Index [%s] Session [%s]",
                 host.c_str(), process.c_str(), static_cast<unsigned long>(processId), dbName.c_str(), sessionId.c_str());
    if (log.IsWritten(6)) log.DebugLvl(6, caller, "Processing Browse Request [%s]", request.AsString().c_str());

    const int64_t sessionHandle = param != nullptr ? param->GetSessionHandle() : 0;
    CKeskNetworkServer* server = param != nullptr ? param->GetNetworkServer() : nullptr;
    const std::string workerId = target.get(databrowse::IndexTarget::kWorkerId);

    const unsigned long appType = AppTypeOf(request);
    std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(appType));
    BrowseSession session;
    KeskError err = AcquireBrowseSession(session, &request, sessionHandle, server);
    if (err.IsError()) {
        log.DebugLvl(-1, caller, "Failed to acquire browse session, err[%s]", err.GetText().c_str());
        AnswerBusySession(server, sessionHandle, workerId, sessionId);
        return nullptr;
    }
    BrowseResponseHandler handler(session, workerId, sessionId);
    if (!app) {
        // The requester is told, rather than left waiting for an answer that never comes.
        KeskError noApp = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, " Failed to create CTreeApp object for AppType [%d], EngineType [%d]",
                                                  static_cast<int>(appType), IdxCTreeDbManager::Instance()->GetDbEngineType());
        log.DebugLvl(-1, caller, "%s", noApp.GetText().c_str());
        AnswerBrowseError(log, session, handler, request, kIndexError, 1, noApp);
        return nullptr;
    }

    auto finish = [&]() {
        watch.stop();
        log.DebugLvl(1, caller,
                     "Finished Browse Request From Client [%s] Process [%s] PID[%lu] Index [%s] Session [%s] Time taken [%f] sec",
                     host.c_str(), process.c_str(), static_cast<unsigned long>(processId), dbName.c_str(),
                     sessionId.c_str(), watch.seconds());
    };

    if (request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_NOOP) {
        log.DebugLvl(-1, caller, "This is Noop. Return no results.");
        (void)handler.SendEndResponse();
        finish();
        return nullptr;
    }

    err = app->DoBrowse(item.get(), &handler);
    if (err.IsSuccess()) {
        finish();
        return nullptr;
    }

    db_consistenty_req_t& req = item->GetReq();
    const uint64_t copyPrecedence = static_cast<uint64_t>(
        request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kCopyPrecedence));
    BrowseErrorReply reply = GetBrowseErrorReply(err.GetErrNo(), req.consistencyState, copyPrecedence);
    if (reply.requeue && !req.requeuedAfterForget) {
        KeskError forgetErr = IdxCTreeDbManager::Instance()->RemoveDatabase(item->GetDbGroup(), dbName);
        if (forgetErr.IsSuccess()) {
            // The run after the database was forgotten acquires the session again: it is given
            // back first. A second 2022 of the same request is answered, not queued again.
            (void)ReleaseBrowseSession(session, &request);
            req.requeuedAfterForget = true;
            DbConsistencyCheckParam* raw = item.release();
            KeskError queueErr = QueueOrRunOnDbPool(true, GetSerialIdForTP(dbName),
                                                    &IdxCTreeDbManager::CheckDbConsistencyAndHandle, raw);
            if (queueErr.IsSuccess()) return nullptr;  // the pool's now
            item.reset(raw);
            (void)AcquireBrowseSession(session, &request, sessionHandle, server);
            log.DebugLvl(-1, caller, "Failed to queue browse request again, err [%s]", queueErr.GetText().c_str());
        } else {
            log.DebugLvl(-1, caller, "Failed to forget database [%s], err [%s]", dbName.c_str(), forgetErr.GetText().c_str());
        }
    }
    AnswerBrowseError(log, session, handler, request, reply.text, reply.code, err);
    finish();
    return nullptr;
}

void EndBrowseComponent(BrowseReqStaticParam_t* param, const KeskError& result) {
    std::unique_ptr<BrowseReqStaticParam_t> owned(param);
    if (!owned) return;
    BrowseResponseHandler& handler = *owned->responseHandler;
    if (result.IsError()) {
        (void)handler.SendErrorMessage("Error in Processing Browse Request", 1);  // the end follows regardless
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Browse request failed. Error [%s]. Request [%s].",
                     result.GetText().c_str(), owned->request.AsString().c_str());
    }
    // The end counts the worker as done in the fan-out, whose last end completes the answer.
    (void)handler.FlushAll();
    (void)handler.SendEndResponse();
}

void* IdxCTreeApp::StartBrowseComponent(void* arg) {
    auto* param = static_cast<BrowseReqStaticParam_t*>(arg);
    if (param == nullptr) {
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Null Argument Passed");
        return nullptr;
    }
    BrowseRequest& request = param->request;
    const auto flags = TargetOf(request).get(databrowse::IndexTarget::kFlags);
    const uint64_t jobId = flags.get(databrowse::RequestMode::kRestore) != 0
                               ? static_cast<uint64_t>(TargetOf(request).get(databrowse::IndexTarget::kJob))
                               : 0;
    JobLogScope logScope("Browse", jobId);
    const uint32_t appType = static_cast<uint32_t>(AppTypeOf(request));
    KeskError result;
    {
        std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(appType));
        if (!app) {
            result = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Object creation failed for apptype %d", static_cast<int>(appType));
        } else {
            app->SetJobInfoObject(param->jobInfo);
            result = app->DoBrowseComponent(&request, param->responseHandler.get());
            // The job information lives as long as the fan-out, which the worker's end may finish.
            app->SetJobInfoObject(nullptr);
        }
    }
    EndBrowseComponent(param, result);
    return nullptr;
}

void* IdxCTreeApp::StartConsistencyCheck(void* arg) {
    auto* item = static_cast<DbConsistencyCheckParam*>(arg);
    if (item == nullptr) return nullptr;
    if (item->GetReq().noOpFlag) {
        // A database loaded only for the no-op is let go again afterwards.
        DBOwnershipGuard guard(item->GetDbGroup(), item->GetDbName());
        IdxCTreeDbManager::CheckDbConsistencyAndHandle(item);
        return nullptr;
    }
    IdxCTreeDbManager::CheckDbConsistencyAndHandle(item);
    return nullptr;
}

}  // namespace I2
