// The two passes of a tapzo volume restore over the components: first the block-level
// subclients as a volume-level restore, then, from the completion of the first, the other
// subclients as a regular restore. Both feed the one shared restore result processor, which the
// completion of the last pass finalises: the requester gets one answer.
#include <memory>

#include "core/BinGuidStr.h"
#include "core/BrowseJob.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "dbmanager/IdxCTreeDbManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using namespace BrowseRequestView;

KeskRef<databrowse::IndexTarget> EditTarget(BrowseRequest& request) {
    return request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
}

}  // namespace

BrowseRequest CrossComponentBrowseReqHandler::PassRequest(bool blockLevel) {
    // Every copy carries the mark of a part of a fan-out, which the browse operations read.
    EditTarget(m_request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kFanOutPart, 1);
    BrowseRequest copy = m_request;
    if (blockLevel) copy.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kVolume, 1);
    auto subclients = EditTarget(copy).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients);
    subclients.clear();
    for (auto subclient : IndexDbOf(m_request).get(databrowse::IndexDBInfo::kSubclients)) {
        // The GUID text, with or without dashes, as the job map keys it.
        const BinGuidStr_t guid(std::string(subclient.get(databrowse::SubclientInfo::kGuid)));
        if ((m_blockLevelJobs.count(guid) != 0) == blockLevel) subclients.add(subclient);
    }
    return copy;
}

KeskError CrossComponentBrowseReqHandler::RefillVersionFilters(IdxCTreeApp* app, BrowseRequest& passRequest) {
    BrowseJobWithFilters* job = AsBrowseJob(m_browseJobInfo);
    if (app == nullptr || job == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    MutexLock filtersLock(job->GetFiltersLock());
    // Filled aside and put in place only when whole: a failed filling would otherwise leave the
    // job's filters emptied, and its later requests, which refill only for another time range,
    // would read an empty index.
    VersionFilters_t filters = job->GetVersionFilters();
    filters.reset();
    KeskError err = app->FillVersionFilters(passRequest, filters);
    if (err.IsError()) return err.Push(IDX_HERE);
    job->GetVersionFilters() = std::move(filters);
    // The workers' session caches copy the filters of this filling.
    job->MarkFilled();
    return KeskError();
}

void CrossComponentBrowseReqHandler::LaunchPass(BrowseRequest& passRequest, std::vector<Indexing::DbView>& views,
                                                bool takeOverSession, FanOutWorkers& workers) {
    FanOutWorkers params;
    (void)PrepareCrossComponentBrowseReqParams(passRequest, views, params);  // always succeeds
    // Set before the first worker is queued: no response of this pass counts against another.
    m_workersLaunched = static_cast<uint32_t>(params.size());
    m_workersDone = 0;
    m_errorText.clear();
    if (params.empty()) return;
    // From here on the requester's session is the fan-out's, as in any fan-out.
    if (takeOverSession) (void)TakeOverBrowseSession(m_browseSession);  // a session never acquired stays so
    workers = std::move(params);
}

KeskError CrossComponentBrowseReqHandler::LaunchVolRestoreOnBlkLvlScs(IdxCTreeApp* app,
                                                                      std::vector<Indexing::DbView>& views,
                                                                      FanOutWorkers& workers) {
    BrowseRequest copy = PassRequest(true);
    KeskError err = RefillVersionFilters(app, copy);
    if (err.IsError()) return err.Push(IDX_HERE);
    LaunchPass(copy, views, true, workers);
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::LaunchRestoreOnNonBlkLvlScs(FanOutWorkers& workers) {
    BrowseRequest copy = PassRequest(false);
    const unsigned long appType = static_cast<unsigned long>(
        copy.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId));
    std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(appType));
    if (!app) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to create CTreeApp object for AppType [%d], EngineType [%d]",
                                       static_cast<int>(appType), IdxCTreeDbManager::Instance()->GetDbEngineType());
    }
    app->SetJobInfoObject(m_browseJobInfo);
    KeskError err = RefillVersionFilters(app.get(), copy);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_nonBlockLevelPassPending = false;
    LaunchPass(copy, m_views, false, workers);
    return KeskError();
}

}  // namespace I2
