/*
 * Fills two process tables at start-up: application types get a maker for their file-system or SQL
 * Server application, and the no-operation browse code gets its function. The tables hold
 * functions, so no application is made here.
 */
#include "core/CoreRegistration.h"

#include "core/AppTypeTable.h"
#include "core/AppTypes.h"
#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "core/IdxMSSQLServerApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"

namespace I2 {

namespace {

// Succeeds without producing any result, so the requester sees an empty browse and not an error.
KeskError RunNoop(BrowseOperationRun& run) {
    run.logger.DebugLvl(-1, run.caller, "This is Noop. Return no results.");
    return KeskError();
}

void RegisterFileSystemApps() {
    for (AppTypes::AppType appType : AppTypes::kUnixFileSystem) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxUnixFSApp>);
    }
    for (AppTypes::AppType appType : AppTypes::kWindowsFileSystem) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxWinFSApp>);
    }
    AppTypeTable::Register(AppTypes::kSqlServer, AppTypeTable::MakeZeroFilled<IdxMSSQLServerApp>);
}

}  // namespace

void RegisterCore() {
    RegisterFileSystemApps();
    BrowseOperations::Register(BROWSE_OP_NOOP, RunNoop);
}

}  // namespace I2
