#include "core/CoreRegistration.h"

#include "core/AppTypeTable.h"
#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "core/IdxMSSQLServerApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"

namespace I2 {

namespace {

KeskError RunExtentBrowse(BrowseOperationRun& run) { return run.app.ExtentBrowse(run.state, run.request, run.handler); }

KeskError RunFetchExtentBitmap(BrowseOperationRun& run) {
    run.dropAtOnce = true;
    return run.app.FetchIdxExtentBitmap(run.request, run.handler);
}

KeskError RunNoop(BrowseOperationRun& run) {
    run.logger.DebugLvl(-1, run.caller, "This is Noop. Return no results.");
    return KeskError();
}

void RegisterFileSystemApps() {
    for (unsigned long appType : {
             17, 18, 19, 20, 21, 29, 36, 38, 63, 64, 74, 200104, 200105, 200109, 200110, 200116, 200117, 200119,
             200120, 200121, 200124, 200125, 200126, 200129, 200130, 200131}) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxUnixFSApp>);
    }
    for (unsigned long appType : {1, 11, 33, 34, 42, 43, 200102, 200106}) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxWinFSApp>);
    }
    AppTypeTable::Register(81, AppTypeTable::MakeZeroFilled<IdxMSSQLServerApp>);
}

}  // namespace

void RegisterCore() {
    RegisterFileSystemApps();
    BrowseOperations::Register(BROWSE_OP_EXTENT_BROWSE, RunExtentBrowse);
    BrowseOperations::Register(BROWSE_OP_FETCH_EXTENT_BITMAP, RunFetchExtentBitmap);
    BrowseOperations::Register(BROWSE_OP_NOOP, RunNoop);
}

}  // namespace I2
