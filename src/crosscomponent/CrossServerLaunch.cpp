// The fan-out of a browse over index databases: the subclient indexes of a backup set, or the
// indexes of several clients. The entry prepares one worker per database and queues them all on
// the non-database pool under the requester's session lane, so that they run one after another,
// in list order. Each worker routes its own copy of the request through the index client to the
// server of its database, and every response of that server enters the merge through the
// worker's response stream, as a component worker's responses do.
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/EvDebug.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/BrowseRoad.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "crosscomponent/CCBrowseResponseHandler.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/CrossServerBrowse.h"
#include "crosscomponent/IndexFanOut.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseJobInfo.h"
#include "framework/BrowseSession.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/IdxSrvClient.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::SecuredBrowseRequest;
using databrowse::SubclientInfo;
using namespace BrowseRequestView;

// The view and component parts of every worker id of a fan-out over index databases: all workers
// share one component key.
constexpr const char* kWorkerIdTail = "*dummyView*dummyComp";

// The job log of a request: a restore's is tagged with the job, whose number the session id
// starts with.
uint64_t LogJobIdOf(const BrowseRequest& request) {
    if (TargetOf(request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) == 0) return 0;
    const long long number = std::strtoll(SessionIdOf(request).c_str(), nullptr, 10);
    return static_cast<uint64_t>(number);
}

// A number of a subclient as the requests carry it: its low 32 bits, sign-extended.
int64_t Low32(int64_t value) { return static_cast<int64_t>(static_cast<int32_t>(value)); }

// The jobs of every type-9 flag of the request, in list order; a value that does not parse adds none.
databrowse::JobInfoList JobListOf(const BrowseRequest& request, EvDebug& log) {
    databrowse::JobInfoList jobs;
    for (auto flag : JobSelectionOf(request.get(BrowseRequest::kAdvancedConfig))
                         .get(databrowse::BrowseJobSelection::kAdditionalFlags)) {
        if (flag.get(databrowse::AdditionalFlag::kFlagType) != kJobListFlag) continue;
        databrowse::JobInfoList one;
        if (one.unserialize(flag.get(databrowse::AdditionalFlag::kValue)) != 0) {
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Failed to read the job list [%s]",
                         std::string(flag.get(databrowse::AdditionalFlag::kValue)).c_str());
            continue;
        }
        for (auto job : one.get(databrowse::JobInfoList::kDbJobInfos)) jobs.edit(databrowse::JobInfoList::kDbJobInfos).add(job);
    }
    return jobs;
}

// The first subclient of the list that belongs to database: named by its index name, or for a
// request over several clients also a subclient without an index of its own in the database's
// backup set. Null when none does.
const SubclientInfo* SubclientOf(const std::vector<SubclientInfo>& subclients, KeskCRef<databrowse::IndexDBInfo> database,
                                 bool multiClient) {
    const std::string dbName = database.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb);
    const std::string backupSet = database.get(databrowse::IndexDBInfo::kBackupSet);
    for (const SubclientInfo& subclient : subclients) {
        if (subclient.get(SubclientInfo::kGuid) == dbName) return &subclient;
        if (multiClient && subclient.get(SubclientInfo::kOwnIndex) == 0 && subclient.get(SubclientInfo::kBackupSet) == backupSet) {
            return &subclient;
        }
    }
    return nullptr;
}

// The type-9 flag of the jobs of subclient among jobs; false when it has none there.
bool JobFlagOf(const databrowse::JobInfoList& jobs, const SubclientInfo& subclient, databrowse::AdditionalFlag& flag) {
    databrowse::JobInfoList own;
    const int64_t subclientId = subclient.get(SubclientInfo::kSubclientId);
    for (auto job : jobs.get(databrowse::JobInfoList::kDbJobInfos)) {
        if (Low32(job.get(databrowse::JobInfo::kSubclientId)) == subclientId) own.edit(databrowse::JobInfoList::kDbJobInfos).add(job);
    }
    if (own.get(databrowse::JobInfoList::kDbJobInfos).empty()) return false;
    std::string text;
    if (own.serialize(text, false) != 0) return false;
    flag.set(databrowse::AdditionalFlag::kFlagType, kJobListFlag);
    flag.set(databrowse::AdditionalFlag::kValue, text);
    return true;
}

// A worker request over several clients reads as the request of the subclient's client.
void CopySubclientIntoEntity(const SubclientInfo& subclient, KeskCRef<databrowse::IndexDBInfo> database,
                             BrowseRequest& request) {
    using KeskEntities::GenericEntity;
    auto entity = request.edit(BrowseRequest::kEntity);
    entity.set(GenericEntity::kAppId, Low32(subclient.get(SubclientInfo::kAppType)));
    entity.set(GenericEntity::kBackupSetGuid, subclient.get(SubclientInfo::kBackupSet));
    entity.set(GenericEntity::kArchiveManagerId, Low32(subclient.get(SubclientInfo::kField11)));
    entity.set(GenericEntity::kClientId, Low32(subclient.get(SubclientInfo::kField8)));
    entity.set(GenericEntity::kClient, subclient.get(SubclientInfo::kClient));
    entity.set(GenericEntity::kInstallationId, Low32(subclient.get(SubclientInfo::kInstallationId)));
    entity.set(GenericEntity::kField11, Low32(subclient.get(SubclientInfo::kField10)));
    entity.set(GenericEntity::kSubclientId, Low32(subclient.get(SubclientInfo::kSubclientId)));
    EditTarget(request).set(databrowse::IndexTarget::kApplicationType, Low32(database.get(databrowse::IndexDBInfo::kAppType)));
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::PrepareFanOutRestore(BrowseRequest& request, SecuredBrowseRequest* secured,
                                                              BrowseResponseHandler& outer, bool& answered) {
    answered = false;
    if (TargetOf(request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) == 0) {
        return KeskError();
    }
    init(&request, &outer, 0);
    KeskError err = InitializeRestoreProcessor(answered);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (answered) return KeskError();
    // Every database's answer is a part of one restore.
    EditTarget(request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kFanOutPart, 1);
    if (secured != nullptr) secured->edit(SecuredBrowseRequest::kHeader).set(databrowse::SecuredBrowseHeader::kFanOutPart, 1);
    return KeskError();
}

std::string CrossComponentBrowseReqHandler::NameFanOutWorker(BrowseRequest& copy, const std::string& sessionId,
                                                             const std::string& dbName) {
    const std::string workerId = sessionId + dbName + kWorkerIdTail;
    copy.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId + "_" + dbName);
    EditTarget(copy).set(databrowse::IndexTarget::kWorkerId, workerId);
    // The server is asked for every row up to the end of the requester's page: the merge cuts the
    // page from all databases' rows.
    (void)GetQueryOptionsFromBrowseReq(&copy);  // always succeeds
    return workerId;
}

void CrossComponentBrowseReqHandler::AddFanOutWorker(BrowseRequest& request, BrowseResponseHandler& outer,
                                                     std::unique_ptr<BrowseReqStaticParam_t> param,
                                                     FanOutWorkers& params) {
    param->jobInfo = m_browseJobInfo;
    // One lane per requester session: its workers run one after another, in the order made.
    param->laneKey = static_cast<uint32_t>(GetSerialIdForTP(SessionIdOf(request)));
    params.push_back(std::move(param));
    init(&request, &outer, static_cast<unsigned int>(params.size()));
}

void CrossComponentBrowseReqHandler::HandOverToWorkers(const FanOutWorkers& params) {
    // From here on the requester's session is the fan-out's: its completion gives it back, after
    // the end response, and the entry that acquired it no longer does.
    (void)TakeOverBrowseSession(m_browseSession);  // a session not held (never acquired) stays so
    MarkLaunched(params);
}

KeskError CrossComponentBrowseReqHandler::PrepareCrossServerBrowse(BrowseRequest& request, SecuredBrowseRequest* secured,
                                                                   BrowseResponseHandler& outer, FanOutWorkers& params,
                                                                   bool& answered) {
    answered = false;
    MutexLock lock(m_lock);
    KeskError state = CheckState(FanOutState::kPreparing, "A cross-server browse");
    if (state.IsError()) return state;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    std::vector<databrowse::IndexDBInfo> databases;
    for (auto database : TargetOf(request).get(databrowse::IndexTarget::kIndexDbInfos)) databases.emplace_back(database);
    std::vector<SubclientInfo> subclients;
    for (auto subclient : IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients)) subclients.emplace_back(subclient);
    if (databases.empty()) {
        m_logger.DebugLvl(-1, caller, "No index database to browse for session [%s]", SessionIdOf(request).c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No index database to browse");
    }

    KeskError err = PrepareFanOutRestore(request, secured, outer, answered);
    if (err.IsError() || answered) return err;

    const bool multiClient = TargetOf(request).get(databrowse::IndexTarget::kMultiClient) != 0;
    BrowseRequest pattern = request;
    {
        auto target = EditTarget(pattern);
        target.set(databrowse::IndexTarget::kMultiClient, 0);
        target.clear(databrowse::IndexTarget::kIndexDbInfos);
        target.edit(databrowse::IndexTarget::kIndexDbInfo).clear(databrowse::IndexDBInfo::kSubclients);
        // No additional flag of the requester reaches a worker's plain request: its job list is
        // cut to the jobs of its database's subclient.
        if (!JobSelectionOf(pattern.get(BrowseRequest::kAdvancedConfig)).get(databrowse::BrowseJobSelection::kAdditionalFlags).empty()) {
            EditJobSelection(pattern.edit(BrowseRequest::kAdvancedConfig)).clear(databrowse::BrowseJobSelection::kAdditionalFlags);
        }
    }
    const databrowse::JobInfoList jobs = JobListOf(request, m_logger);
    const std::string sessionId = SessionIdOf(request);

    for (const databrowse::IndexDBInfo& database : databases) {
        const std::string dbName = database.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb);
        auto param = std::make_unique<BrowseReqStaticParam_t>();
        param->request = pattern;
        BrowseRequest& copy = param->request;
        EditTarget(copy).set(databrowse::IndexTarget::kIndexDbInfo, database);
        EditTarget(copy).edit(databrowse::IndexTarget::kIndexDbInfos).add(database);

        std::vector<databrowse::AdditionalFlag> addedFlags;
        if (const SubclientInfo* subclient = SubclientOf(subclients, database, multiClient)) {
            EditTarget(copy).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients).add(*subclient);
            databrowse::AdditionalFlag flag;
            if (JobFlagOf(jobs, *subclient, flag)) {
                EditJobSelection(copy.edit(BrowseRequest::kAdvancedConfig)).edit(databrowse::BrowseJobSelection::kAdditionalFlags).add(flag);
                addedFlags.push_back(flag);
            }
            if (multiClient) CopySubclientIntoEntity(*subclient, database, copy);
        }

        const std::string workerId = NameFanOutWorker(copy, sessionId, dbName);
        if (secured != nullptr) {
            param->securedRequest = std::make_unique<SecuredBrowseRequest>(*secured);
            SecuredBrowseRequest& securedCopy = *param->securedRequest;
            auto header = securedCopy.edit(SecuredBrowseRequest::kHeader);
            header.set(databrowse::SecuredBrowseHeader::kDb, dbName);
            header.set(databrowse::SecuredBrowseHeader::kWorkerId, workerId);
            for (const databrowse::AdditionalFlag& flag : addedFlags) {
                EditJobSelection(header.edit(databrowse::SecuredBrowseHeader::kOptions))
                    .edit(databrowse::BrowseJobSelection::kAdditionalFlags)
                    .add(flag);
            }
            securedCopy.set(SecuredBrowseRequest::kSession, copy.get(BrowseRequest::kSession));
            // What the secured copy secures is the worker's own request.
            securedCopy.set(SecuredBrowseRequest::kBrowseRequest, copy);
        }

        if (multiClient) {
            const std::string clientName = copy.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kClient);
            param->SetResponseHandler(
                std::make_unique<CCMultiClientBrowseResponseHandler>(clientName, this, BrowseSession(), workerId, sessionId));
        } else {
            param->SetResponseHandler(std::make_unique<CCBrowseResponseHandler>(this, BrowseSession(), workerId, sessionId));
        }
        AddFanOutWorker(request, outer, std::move(param), params);
    }
    HandOverToWorkers(params);
    return KeskError();
}

void* StartIndexFanOut(void* arg, const char* road, const PrepareIndexFanOut& prepare) {
    std::unique_ptr<DbConsistencyCheckParam> item(static_cast<DbConsistencyCheckParam*>(arg));
    if (!item) return nullptr;
    MsgHandlerParam* param = item->GetHandlerParam();
    std::unique_ptr<BrowseRequest> holder;
    BrowseRequest* request = param != nullptr ? RequestAs<BrowseRequest>(*param, holder) : nullptr;
    if (request == nullptr) {
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "%s browse dropped: its work item carries no browse request", road);
        return nullptr;
    }
    JobLogScope logScope("Browse", LogJobIdOf(*request));
    EvDebug& log = logScope.Log();
    const char* caller = log.CallerName(__PRETTY_FUNCTION__);
    const std::string sessionId = SessionIdOf(*request);
    const std::string workerId = TargetOf(*request).get(databrowse::IndexTarget::kWorkerId);

    BrowseSession session;
    KeskError err = AcquireBrowseSession(session, request, param->GetSessionHandle(), param->GetNetworkServer());
    if (err.IsError()) {
        log.DebugLvl(-1, caller, "Failed to acquire browse session, err[%s]", err.GetText().c_str());
        AnswerBusySession(param->GetNetworkServer(), param->GetSessionHandle(), workerId, sessionId);
        return nullptr;
    }
    BrowseResponseHandler outer(session, workerId, sessionId);

    // The session's browse job: a stop of the session sets its quit flag, which every worker polls.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool created = false;
    AccessJobInfo access = manager->HoldJobInfo(kJobTypeBrowse, BrowseJobIdentifier(*request), item->GetDbGroup(),
                                                item->GetDbName(), created, 0);
    auto* jobInfo = dynamic_cast<BrowseJobInfo*>(access.get());
    if (jobInfo != nullptr) jobInfo->ResetQuitFlag();
    // The handler holds the job for as long as any worker may poll it.
    auto shared = jobInfo != nullptr ? std::make_unique<CrossComponentBrowseReqHandler>(jobInfo)
                                     : std::make_unique<CrossComponentBrowseReqHandler>();
    access.reset();

    // The secured form the requester sent, when it sent one.
    std::unique_ptr<databrowse::SecuredBrowseRequest> secured;
    const KeskMessageBase* sentSecured = param->GetSecuredBrowseRequest();
    if (sentSecured != nullptr && sentSecured->getTagID() == databrowse::SecuredBrowseRequest::kClassHash) {
        secured = std::make_unique<databrowse::SecuredBrowseRequest>(*sentSecured);
    }

    std::vector<std::unique_ptr<BrowseReqStaticParam_t>> params;
    bool answered = false;
    err = prepare(*shared, *request, secured.get(), outer, params, answered);
    if (err.IsError()) {
        // Nothing was launched: the requester is answered here, once.
        AnswerBrowseError(log, session, outer, *request, err.GetText(), 1, err);
        return nullptr;
    }
    if (answered) {
        (void)outer.SendEndResponse();  // a requester that is gone cannot be told
        (void)ReleaseBrowseSession(session, request);
        return nullptr;
    }
    log.DebugLvl(1, caller, "%s browse started for session [%s] over [%zu] index databases", road, sessionId.c_str(),
                 params.size());
    // The workers own the handler now: the first of them may end the fan-out before the last is
    // queued, so nothing of it is touched from here on.
    shared.release();
    (void)LaunchFanOutWorkers(params, FanOutPool::kNonDatabase);  // the workers end the answer
    return nullptr;
}

void* IdxCTreeApp::StartCrossServerBrowse(void* arg) {
    return StartIndexFanOut(arg, "Cross server",
                            [](CrossComponentBrowseReqHandler& shared, BrowseRequest& request, SecuredBrowseRequest* secured,
                               BrowseResponseHandler& outer, std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params,
                               bool& answered) {
                                return shared.PrepareCrossServerBrowse(request, secured, outer, params, answered);
                            });
}

void* IdxCTreeApp::BrowseWorker(void* arg) {
    std::unique_ptr<BrowseReqStaticParam_t> param(static_cast<BrowseReqStaticParam_t*>(arg));
    if (!param) return nullptr;
    JobLogScope logScope("Browse", LogJobIdOf(param->request));
    CrossServerBrowse callback(param->responseHandler.get(), param->jobInfo);
    KeskError result = param->securedRequest ? IdxSrvClient::ProcessBrowseReq(*param->securedRequest, callback)
                                             : IdxSrvClient::ProcessBrowseReq(param->request, callback);
    // A server that passed its end on has ended this worker in the merge; otherwise the worker
    // ends itself, as failed.
    if (result.IsError()) EndBrowseComponent(param.release(), result);
    return nullptr;
}

}  // namespace I2
