#include "core/CoreRegistration.h"

#include "core/AppTypeTable.h"
#include "core/AppTypes.h"
#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "core/IdxMSSQLServerApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"
#include "framework/BrowseResponseHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr int64_t kLiveBrowseCount = 500000;

KeskError RunLiveBrowse(BrowseOperationRun& run) {
    if (run.handler != nullptr) run.handler->SetIsLiveBrowse(true);
    for (auto query : run.request.edit(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
        query.edit(databrowse::Query::kDataParam)
            .edit(databrowse::DataParam::kPaging)
            .set(databrowse::BrowsePaging::kCount, kLiveBrowseCount);
    }
    KeskError err = run.app.DoLiveBrowse(run.state, run.request, run.handler);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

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
    BrowseOperations::Register(BROWSE_OP_LIVE_BROWSE, RunLiveBrowse);
    BrowseOperations::Register(BROWSE_OP_NOOP, RunNoop);
}

}  // namespace I2
