// The browse preparation: DoBrowse answers the browse-type requests that are no index queries
// (stop, committed-job query, synthetic-full stream, index download), and runs the others as the
// session's browse job: the job's version filters filled, then the browse of one component or the
// cross-component browse. Also the base bodies of the application's browse hooks.
#include <memory>

#include "base/CStopWatch.h"
#include "core/BrowseJob.h"
#include "core/BrowseRequestView.h"
#include "core/DataReq.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

using namespace BrowseRequestView;

constexpr int64_t kRestoreVectorJobKind = 8;

// The session a borrowing copy of the handler's session names; releasing it is the owner's.
void LetGoOfHandlerSession(BrowseResponseHandler* handler, BrowseRequest& request) {
    BrowseSession borrowed = handler->GetBrowseSession();
    (void)ReleaseBrowseSession(borrowed, &request);
}

}  // namespace

KeskError IdxCTreeApp::DoBrowse(DbConsistencyCheckParam* item, BrowseResponseHandler* handler) {
    if (item == nullptr || handler == nullptr || item->GetHandlerParam() == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }
    MsgHandlerParam* param = item->GetHandlerParam();
    std::unique_ptr<BrowseRequest> copy;
    BrowseRequest* request = RequestAs<BrowseRequest>(*param, copy);
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The request is no browse request");
    RegisterBrowseJobInfoFactory();
    const int64_t opCode = request->get(BrowseRequest::kOpType);

    // ---- The requests that are no index queries.
    if (opCode == databrowse::BROWSE_OPCODE_STOP) {
        (void)IdxCTreeDbManager::Instance()->StopJob(BrowseJobIdentifier(*request));
        return KeskError();
    }
    if (opCode == databrowse::BROWSE_OPCODE_COMMITTED_JOB_QUERY) return AnswerCommittedJobQuery(*item, *request, handler);
    if (TargetOf(*request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kSynthFullStream) != 0) {
        return ProcessSynthFullStreamRequest(*request, handler);
    }
    if (opCode == databrowse::BROWSE_OPCODE_DOWNLOAD_INDEX) return AnswerDownloadIndex(*param, *request, handler);

    // ---- The index queries: checked, then run as the session's browse job.
    if (updateBrowsePathIfRequired(request, handler)) return KeskError();
    const auto paths = request->get(BrowseRequest::kPaths);
    if (paths.begin() == paths.end()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No paths received in the browse request");
    }
    (void)SetViewIdComponentIdForBrowse(*request);
    // Before anything is made of them: the names the roads below turn into paths.
    // The worker answers a refusal and logs it with the request's other errors.
    KeskError refused = CheckNamesOf(*request);
    if (refused.IsError()) return refused.Push(IDX_HERE);
    return BrowseAsJob(*param, *request, handler);
}

KeskError IdxCTreeApp::AnswerCommittedJobQuery(DbConsistencyCheckParam& item, BrowseRequest& request,
                                               BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto selection = request.get(BrowseRequest::kAdvancedConfig)
                               .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                               .get(databrowse::BrowseAdvancedSettings::kJobSelection);
    const int64_t jobId = selection.get(databrowse::BrowseJobSelection::kJobId);
    Utils::data_req query;
    query.text1 = item.GetDbGroup();
    query.text2 = item.GetDbName();
    query.option84 = true;
    auto byJob = databrowse::BrowseAdvancedConfigBrowseByJob::Ref(query.browseByJob);
    byJob.set(databrowse::BrowseAdvancedConfigBrowseByJob::kJob, jobId);
    byJob.set(databrowse::BrowseAdvancedConfigBrowseByJob::kOrbinId,
              request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kInstallationId));
    byJob.set(databrowse::BrowseAdvancedConfigBrowseByJob::kJobType, selection.get(databrowse::BrowseJobSelection::kJobType));
    m_logger.DebugLvl(-1, caller, "Checking if job [%lld] is committed", static_cast<long long>(jobId));
    KeskError err = OpenDb(db_params_t(item.GetDbGroup(), item.GetDbName()), DBMODE_READ);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, caller, "Failed to open Db with error [%s]", err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Failed to open DB");
    }
    bool committed = false;
    ImageState state{};
    const auto isJobCommitted = SubsystemSteps::Registered().isJobCommitted;
    err = isJobCommitted != nullptr ? isJobCommitted(*this, query, committed, state)
                                    : SubsystemSteps::NotServed(IDX_HERE, "job committed");
    KeskError result;
    if (err.IsSuccess() && committed) {
        m_logger.DebugLvl(-1, caller, "Job is committed");
        (void)handler->SendEndResponse();
    } else if (err.IsSuccess()) {
        m_logger.DebugLvl(-1, caller, "Playback in progress...");
        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Playback in progress...");
    } else if (err.GetErrNo() == 1014) {
        m_logger.DebugLvl(-1, caller, "Job [%lld] not commited, extent validation failed.", static_cast<long long>(jobId));
        result = err;
    } else {
        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Error [%s] occurred while checking for job committed",
                                         err.GetText().c_str());
    }
    (void)CloseDb();
    return result;
}

KeskError IdxCTreeApp::AnswerDownloadIndex(MsgHandlerParam& param, BrowseRequest& request,
                                           BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // The worker that runs the request holds the requester's session already, and a second
    // acquire of a held session fails: its connection is the one to ask.
    CKeskNetwork* held = handler->GetBrowseSession().GetConnection();
    if (held != nullptr) {
        if (!held->IsPeerVQ()) {
            m_logger.DebugLvl(-1, caller, "Downloading index request isn't from VQ, reject it, connection [%s]",
                              held->GetConnectionStr().c_str());
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Downloading index request isn't from VQ, reject it.");
        }
    } else if (CKeskNetworkServer* server = param.GetNetworkServer()) {
        CKeskNetwork* connection = nullptr;
        KeskError err = server->AcquireSession(param.GetSessionHandle(), connection);
        if (err.IsError()) {
            m_logger.DebugLvl(-1, caller, "Failed to acquire session from handle [%lld], err [%s]",
                              static_cast<long long>(param.GetSessionHandle()), err.GetText().c_str());
            return err.Push(IDX_HERE);
        }
        const bool fromManagementServer = connection != nullptr && connection->IsPeerVQ();
        if (!fromManagementServer) {
            m_logger.DebugLvl(-1, caller, "Downloading index request isn't from VQ, reject it, connection [%s]",
                              connection != nullptr ? connection->GetConnectionStr().c_str() : "none");
        }
        KeskError releaseErr = server->ReleaseSession(param.GetSessionHandle());
        if (releaseErr.IsError()) {
            m_logger.DebugLvl(-1, caller, "Failed to release sessin, err [%s]", releaseErr.GetText().c_str());
        }
        if (!fromManagementServer) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Downloading index request isn't from VQ, reject it.");
        }
    }
    DownloadIndexProcessResult result = 1;
    const auto downloadIndex = SubsystemSteps::Registered().downloadIndex;
    if (downloadIndex == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "download index");
    KeskError err = downloadIndex(*this, request, result);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A lost answer is the requester's to notice: the export itself is done.
    if (result == 0) (void)handler->SendUploadToCloudResponse();
    (void)handler->SendEndResponse();
    LetGoOfHandlerSession(handler, request);
    return KeskError();
}

KeskError IdxCTreeApp::BrowseAsJob(MsgHandlerParam& param, BrowseRequest& request, BrowseResponseHandler* handler) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    const bool crossComponent = IsCrossComponentBrowse(&request);
    const std::string identifier = BrowseJobIdentifier(request);
    bool created = false;
    AccessJobInfo access =
        manager->HoldJobInfo(kJobTypeBrowse, identifier, IndexDbOf(request).get(databrowse::IndexDBInfo::kBackupSet),
                             DbInfoOf(request).get(databrowse::DatabaseInfo::kDb), created, 0);
    BrowseJobWithFilters* job = AsBrowseJob(access.get());
    if (job == nullptr) {
        // A job of this name that is no browse job has no version filters to browse with.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No browse job information for [%s]", identifier.c_str());
    }
    job->ResetQuitFlag();
    bool releaseAtEnd = OptionOf(request, databrowse::BrowseOptions::kEndOfJob) != 0;
    SetJobInfoObject(job);
    const auto target = TargetOf(request);
    if (target.get(databrowse::IndexTarget::kLinkSource).empty() && target.get(databrowse::IndexTarget::kLinkOrigin).empty()) {
        (void)manager->StartJob(param.GetSessionHandle(), identifier);
    }

    KeskError result = FillBrowseJobFilters(request, *job, created, crossComponent);
    if (result.IsError()) {
        // The filters failed: the job information goes, so that the next request fills them anew.
        result.Push(IDX_HERE);
        releaseAtEnd = true;
    } else if (!crossComponent) {
        result = DoBrowseComponent(&request, handler);
        if (result.IsSuccess()) {
            (void)handler->SendEndResponse();
            LetGoOfHandlerSession(handler, request);
        } else {
            result.Push(IDX_HERE);
            releaseAtEnd = true;
        }
    } else {
        bool launched = false;
        result = BrowseAcrossComponents(*job, request, handler, launched);
        // The workers own the handler now and end the answer themselves.
        if (launched) {
            SetJobInfoObject(nullptr);
            return result;
        }
    }

    // The database opened for the filters, when the browse did not take it over and close it (a
    // failed filling, a browse that ended before it opened the database); closing tells nothing.
    (void)CloseDb();
    SetJobInfoObject(nullptr);
    access.reset();
    if (releaseAtEnd) (void)manager->ReleaseJobInfo(identifier, false, false);
    return result;
}

KeskError IdxCTreeApp::FillBrowseJobFilters(BrowseRequest& request, BrowseJobWithFilters& job, bool created,
                                            bool crossComponent) {
    MutexLock filtersLock(job.GetFiltersLock());
    const auto timeRange = request.get(BrowseRequest::kTimeRange);
    const int64_t toTime = timeRange.get(databrowse::BrowseTimeRange::kToTime);
    if (!created && job.GetToTime() == toTime) return KeskError();
    // The filling reads the database this request goes on to read: opened here, it is opened once
    // for both (the browse keeps it open and closes it at its end) instead of twice, each time with
    // a new connection. A failure is left to the filling to meet and answer.
    if (!crossComponent) (void)OpenDb(DbParamsOf(request), DBMODE_READ);
    VersionFilters_t& filters = job.GetVersionFilters();
    // The job's filters serve each of its requests. An item list (option 50) fills its archive
    // files alone: no image valid, no flag, no ACL id, which would be lent to the job's later
    // requests of every other kind. So the job's are filled whole, and an item list fills its own
    // for itself.
    const auto fillVersionFilters = SubsystemSteps::Registered().fillVersionFilters;
    if (fillVersionFilters == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "version filters");
    KeskError result;
    if (OptionOf(request, databrowse::BrowseOptions::kFlatList) != 0) {
        BrowseRequest whole(request);
        whole.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kFlatList, 0);
        result = fillVersionFilters(*this, whole, filters);
    } else {
        result = fillVersionFilters(*this, request, filters);
    }
    if (result.IsError()) return result;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string sessionId = SessionIdOf(request);
    m_logger.DebugLvl(-1, caller, "Valid afile Ids for this browse from [%lld] to [%lld] request [%s] are [%s]",
                      static_cast<long long>(timeRange.get(databrowse::BrowseTimeRange::kFromTime)),
                      static_cast<long long>(toTime), sessionId.c_str(),
                      filters.afileFilter.validAfiles.getValidIds(" ").c_str());
    m_logger.DebugLvl(-1, caller, "Valid Image Ids for this browse request [%s] are [%s]", sessionId.c_str(),
                      filters.imageFilter.validImages.getValidIds(" ").c_str());
    m_logger.DebugLvl(-1, caller, "Deleted items will be included [%s]", filters.showDeleted ? "yes" : "no");
    m_logger.DebugLvl(-1, caller, "Hidden/Troubleshooting items will be included [%s]",
                      filters.showHidden ? "yes" : "no");
    job.SetToTime(toTime);
    job.MarkFilled();
    return KeskError();
}

KeskError IdxCTreeApp::BrowseAcrossComponents(BrowseJobWithFilters& job, BrowseRequest& request,
                                              BrowseResponseHandler* handler, bool& launched) {
    std::vector<std::string> views;
    const auto advanced = request.get(BrowseRequest::kAdvancedConfig);
    const std::vector<std::string>& listed = advanced.get(databrowse::BrowseAdvancedConfig::kViews);
    if (request.has(BrowseRequest::kAdvancedConfig) && !listed.empty()) {
        views = listed;
    } else {
        views.push_back(DbInfoOf(request).get(databrowse::DatabaseInfo::kView));
    }
    const auto browseAcrossComponents = SubsystemSteps::Registered().browseAcrossComponents;
    if (browseAcrossComponents == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "cross-component browse");
    m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Cross Component browse started for browse request session [%s]", SessionIdOf(request).c_str());
    BrowseSession session = handler->GetBrowseSession();
    launched = false;
    KeskError result = browseAcrossComponents(*this, job, views, request, session, launched);
    if (launched) return result;  // the workers own the answer now
    // A failure is answered by the browse worker: its error reply, then the end response.
    if (result.IsSuccess()) {
        (void)handler->SendEndResponse();
        LetGoOfHandlerSession(handler, request);
    }
    return result;
}

KeskError IdxCTreeApp::DoBrowseComponent(databrowse::BrowseRequest* request, BrowseResponseHandler* handler) {
    if (request == nullptr || handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const auto dbInfo = DbInfoOf(*request);
    const std::string dbName = dbInfo.get(databrowse::DatabaseInfo::kDb);
    const std::string view = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string component = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    const std::string worker = TargetOf(*request).get(databrowse::IndexTarget::kWorkerId);
    const std::string sessionId = SessionIdOf(*request);
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(3, caller, "Start processing browse request  DB [%s] view [%s] component [%s] , worker [%s], session [%s]",
                      dbName.c_str(), view.c_str(), component.c_str(), worker.c_str(), sessionId.c_str());
    if (!request->get(BrowseRequest::kSession).has(databrowse::BrowseSession::kSid)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Session Guid is not set in browse request");
    }
    CStopWatch watch;
    watch.start();
    KeskError err = ProcessBrowseRequest(*request, handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    (void)handler->FlushAll();
    watch.stop();
    m_logger.DebugLvl(2, caller, "Time Taken to Process Browse Request [%f]s for DB [%s] view [%s] component [%s]",
                      watch.seconds(), dbName.c_str(), view.c_str(), component.c_str());
    m_logger.DebugLvl(3, caller, "End browse request  , worker [%s], session [%s]", worker.c_str(), sessionId.c_str());
    return KeskError();
}

KeskError IdxCTreeApp::SetViewIdComponentIdForBrowse(databrowse::BrowseRequest& request) {
    auto dbInfo = request.edit(BrowseRequest::kTarget)
                      .edit(databrowse::IndexTargetInfo::kIndexTarget)
                      .edit(databrowse::IndexTarget::kIndexDbInfo)
                      .edit(databrowse::IndexDBInfo::kDatabaseInfo);
    if (!dbInfo.has(databrowse::DatabaseInfo::kView)) dbInfo.set(databrowse::DatabaseInfo::kView, "default");
    return KeskError();
}

bool IdxCTreeApp::IsCrossComponentBrowse(databrowse::BrowseRequest* request) {
    if (request == nullptr) return false;
    if (!DbInfoOf(*request).get(databrowse::DatabaseInfo::kComponent).empty()) return false;
    const auto options = request->get(BrowseRequest::kOptions);
    const auto asU32 = [](int64_t value) { return static_cast<uint32_t>(value); };
    if (asU32(options.get(databrowse::BrowseOptions::kSynthFull)) != 0 &&
        asU32(options.get(databrowse::BrowseOptions::kReferenceCopy)) == 0) {
        return false;
    }
    if (request->has(BrowseRequest::kOptions) && asU32(options.get(databrowse::BrowseOptions::kStubbing)) != 0) return false;
    const auto queries = request->get(BrowseRequest::kQueries);
    if (queries.begin() != queries.end() &&
        asU32((*queries.begin()).get(databrowse::Query::kKind)) == databrowse::QUERY_KIND_STUBBING) {
        return false;
    }
    if (FirstPathIsGuidOnly(*request)) return false;
    const uint32_t opCode = asU32(request->get(BrowseRequest::kOpType));
    if (opCode == databrowse::BROWSE_OPCODE_INDEX_LOGS || opCode == databrowse::BROWSE_OPCODE_NOOP) return false;
    if (opCode == databrowse::BROWSE_OPCODE_LIST_MEDIA) {
        const auto selection = request->get(BrowseRequest::kAdvancedConfig)
                                   .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                                   .get(databrowse::BrowseAdvancedSettings::kJobSelection);
        if (selection.has(databrowse::BrowseJobSelection::kJobId) && selection.has(databrowse::BrowseJobSelection::kJobType) &&
            asU32(selection.get(databrowse::BrowseJobSelection::kJobType)) == kRestoreVectorJobKind) {
            return false;
        }
    }
    return true;
}

}  // namespace I2
