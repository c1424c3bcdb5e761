#include "maintenance/ObjectGuidRecomputation.h"

#include "base/EvDebug.h"
#include "base/ScopeExit.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewObjectGuids.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {
RecomputationStartHook g_startHook = nullptr;
}  // namespace

void SetRecomputationStartHook(RecomputationStartHook hook) { g_startHook = hook; }

KeskError RecomputeObjectGuids(IdxFSApp& app, const std::set<std::string>& viewIds, bool onlyListed) {
    EvDebug logger;
    const char* fn = logger.CallerName(__PRETTY_FUNCTION__);
    const db_params_t params = app.getDBParams();
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    DbCache* cache = nullptr;
    KeskError err = manager->GetDbCache(params, cache);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string jobKey = params.dbGroup + params.dbName + "guids_recomputing_upgrade";
    bool created = false;
    AccessJobInfo job = manager->HoldJobInfo(1, jobKey, params.dbGroup, params.dbName, created, 0);
    if (job.get() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "unable to get job object");
    // The job is released at the end: the application must not keep pointing at it, and the
    // caller's own job information (a stub migration after this step asks it whether to quit) is
    // the application's again.
    IndexingJobInfo* callersJob = app.GetJobInfoObject();
    app.SetJobInfoObject(job.get());
    ScopeExit tail([&] {
        app.SetJobInfoObject(callersJob);
        job.reset();
        (void)manager->ReleaseJobInfo(jobKey, false, false);  // harmless when gone
    });
    if (g_startHook != nullptr) g_startHook();

    for (const Indexing::DbView& view : cache->GetViews()) {
        const std::string viewId = KeskCRef<Indexing::DbView>(view).get(Indexing::DbView::kViewId);
        const bool listed = viewIds.count(viewId) != 0;
        if (!viewIds.empty() && listed != onlyListed) continue;
        // An extent view has no object GUIDs; opening it as a file-system view would fail the
        // upgrade, and with it every later open of the database.
        if (!app.IsFsView(viewId)) continue;
        for (auto component : KeskCRef<Indexing::DbView>(view).get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            FSView* fsView = nullptr;
            err = app.OpenFsView(viewId, componentId, fsView);
            if (err.IsError()) return err.Push(IDX_HERE);
            logger.DebugLvl(0, fn, "Begin Recomputing Object guids for view [%s] component [%s]", viewId.c_str(),
                            componentId.c_str());
            err = ReComputeObjectGuids(*fsView, app.getDelimiter(), app.getIsCaseSensitive());
            if (err.IsError()) return err.Push(IDX_HERE);
            logger.DebugLvl(0, fn, "Finished Recomputing Object guids for view [%s] component [%s]", viewId.c_str(),
                            componentId.c_str());
            err = app.CloseDbView(viewId, componentId);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

}  // namespace I2
