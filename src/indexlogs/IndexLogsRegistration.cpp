/*
 * Connects index-log generation and index download to core through small adapter functions, so
 * core reaches them by operation code or step slot.
 */
#include "indexlogs/IndexLogsRegistration.h"

#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "core/SubsystemSteps.h"

namespace I2 {

namespace {

KeskError RunIndexLogs(BrowseOperationRun& run) {
    // Set before the generation starts, so it also stands when the generation leaves by an
    // exception.
    run.dropAtOnce = true;
    return run.app.GenerateIdxLogs(run.request, run.handler);
}

KeskError DownloadIndex(IdxCTreeApp& app, databrowse::BrowseRequest& request, DownloadIndexProcessResult& result) {
    return app.ProcessDownloadIndexRequest(&request, result);
}

}  // namespace

void RegisterIndexLogs() {
    BrowseOperations::Register(BROWSE_OP_GENERATE_INDEX_LOGS, RunIndexLogs);
    SubsystemSteps::Registered().downloadIndex = DownloadIndex;
}

}  // namespace I2
