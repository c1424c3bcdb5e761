/*
 * Connects maintenance work to core through function pointers: RegisterMaintenance hands the live
 * update to the browse dispatch and fills the slots of the shared SubsystemSteps, some with thin
 * adapters that forward to an application object, the others with IdxCTreeApp functions directly.
 */
#include "maintenance/MaintenanceRegistration.h"

#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "core/SubsystemSteps.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

// Reads the version filter from the run's cache at call time, so run.cache must be set.
KeskError RunLiveUpdate(BrowseOperationRun& run) {
    return run.app.LiveUpdate(run.state, run.request, run.handler, run.cache->getVersionFilter());
}

KeskError UpgradeDb(IdxCTreeApp& app, const db_params_t& params, unsigned int fromVersion) {
    return app.UpgradeDb(params, fromVersion);
}

KeskError LockDb(IdxCTreeApp& app, MsgHandlerParam* param) { return app.ProcessLockDb(param); }

KeskError DataValidation(IdxCTreeApp& app, MsgHandlerParam* param) { return app.ProcessDataValidationReq(param); }

}  // namespace

void RegisterMaintenance() {
    BrowseOperations::Register(BROWSE_OP_LIVE_UPDATE, RunLiveUpdate);
    // Held by reference, so the assignments below change the registered object itself.
    SubsystemSteps& steps = SubsystemSteps::Registered();
    steps.upgradeDb = UpgradeDb;
    steps.lockDb = LockDb;
    steps.dataValidation = DataValidation;
    steps.validateDb = &IdxCTreeApp::ProcessValidateDbReqStatic;
    steps.compactDb = &IdxCTreeApp::ProcessCompactDb;
    steps.deleteDb = &IdxCTreeApp::ProcessDeleteDbReq;
    steps.splitBackupset = &IdxCTreeApp::PrepareSplitBackupsetReq;
    steps.liveUpdate = &IdxCTreeApp::ProcessLiveUpdateReqStatic;
}

}  // namespace I2
