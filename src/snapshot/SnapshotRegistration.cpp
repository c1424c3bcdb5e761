#include "snapshot/SnapshotRegistration.h"

#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "framework/BrowseResponseHandler.h"
#include "messages/MessageClasses.h"
#include "results/BrowseInfo.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

// A live browse pages through what the snapshot holds in one answer, however few items a page of
// the index would carry.
constexpr int64_t kLiveBrowseCount = 500000;

KeskError RunLiveBrowse(BrowseOperationRun& run) {
    if (run.handler != nullptr) run.handler->SetIsLiveBrowse(true);
    for (auto query : run.request.edit(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
        query.edit(databrowse::Query::kDataParam)
            .edit(databrowse::DataParam::kPaging)
            .set(databrowse::BrowsePaging::kCount, kLiveBrowseCount);
    }
    // A path above the mount points is answered from the index by the request's own data query.
    for (const auto& [key, processors] : run.processors) {
        if (!processors.dataProcessor.IsInitialized()) continue;
        run.state.queryResultProcessors = processors;
        break;
    }
    KeskError err = run.app.DoLiveBrowse(run.state, run.request, run.handler);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunExtentBrowse(BrowseOperationRun& run) { return run.app.ExtentBrowse(run.state, run.request, run.handler); }

KeskError RunFetchExtentBitmap(BrowseOperationRun& run) {
    run.dropAtOnce = true;
    return run.app.FetchIdxExtentBitmap(run.request, run.handler);
}

}  // namespace

void RegisterSnapshot() {
    BrowseOperations::Register(BROWSE_OP_LIVE_BROWSE, RunLiveBrowse);
    BrowseOperations::Register(BROWSE_OP_EXTENT_BROWSE, RunExtentBrowse);
    BrowseOperations::Register(BROWSE_OP_FETCH_EXTENT_BITMAP, RunFetchExtentBitmap);
}

}  // namespace I2
