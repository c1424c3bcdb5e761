#include "snapshot/SnapshotRegistration.h"

#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"

namespace I2 {

namespace {

KeskError RunExtentBrowse(BrowseOperationRun& run) { return run.app.ExtentBrowse(run.state, run.request, run.handler); }

KeskError RunFetchExtentBitmap(BrowseOperationRun& run) {
    run.dropAtOnce = true;
    return run.app.FetchIdxExtentBitmap(run.request, run.handler);
}

}  // namespace

void RegisterSnapshot() {
    BrowseOperations::Register(BROWSE_OP_EXTENT_BROWSE, RunExtentBrowse);
    BrowseOperations::Register(BROWSE_OP_FETCH_EXTENT_BITMAP, RunFetchExtentBitmap);
}

}  // namespace I2
