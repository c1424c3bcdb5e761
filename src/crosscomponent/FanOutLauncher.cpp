#include "crosscomponent/FanOutLauncher.h"

#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRoad.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"

namespace I2 {

namespace {

// Runs fn(item) on the non-database pool under key; a browse running inline runs it at once, so
// that a routed request's workers run inside it.
KeskError QueueOrRunOnNonDbPool(TP_SerialID key, KeskWorkerFn fn, void* item) {
    if (IsBrowseRunningInline()) {
        fn(item);
        return KeskError();
    }
    return IdxCTreeDbManager::Instance()->GetNonDbPool()->doWork(key, fn, item);
}

}  // namespace

bool LaunchFanOutWorkers(FanOutWorkers& workers, FanOutPool pool) {
    bool launched = false;
    for (std::unique_ptr<BrowseReqStaticParam_t>& param : workers) {
        BrowseReqStaticParam_t* worker = param.release();
        launched = true;
        KeskError queued = pool == FanOutPool::kDatabase
                               ? QueueOrRunOnDbPool(true, worker->laneKey, &IdxCTreeApp::StartBrowseComponent, worker)
                               : QueueOrRunOnNonDbPool(worker->laneKey, &IdxCTreeApp::BrowseWorker, worker);
        // A worker the pool refuses ends at once as a failed worker, so that the count completes.
        if (queued.IsError()) EndBrowseComponent(worker, queued);
    }
    workers.clear();
    return launched;
}

}  // namespace I2
