// The browse-operation dispatch: a browse-type request of one view and component is run on its
// database with the session's cache, through the application's operations. The operations are a
// table from browse operation to handler that the subsystems answering them fill
// (core/BrowseOperations.h); one common tail answers a damaged index met on the way, closes the
// database and gives the session cache back whatever the outcome.
#include <memory>

#include "base/IdxUtils.h"
#include "core/BrowseJob.h"
#include "core/BrowseOperations.h"
#include "core/BrowseRequestView.h"
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "core/SessionCaches.h"
#include "core/SubsystemSteps.h"
#include "framework/BrowseResponseHandler.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr int64_t kAllResults = -1;

using BrowseRequestView::DbParamsOf;
using BrowseRequestView::IsLiveUpdateCode;
using BrowseRequestView::TargetOf;

// Sets what the request's mode and options decide of the browse state before any operation runs.
void SetInitialState(BrowseState& state, BrowseRequest& request, EvDebug& logger, const char* caller) {
    const auto mode = TargetOf(request).get(databrowse::IndexTarget::kFlags);
    state.skipBucketSort = mode.get(databrowse::RequestMode::kBucketSort) == 0;
    state.forceFullScan = mode.has(databrowse::RequestMode::kVersions) && mode.get(databrowse::RequestMode::kVersions) == 2;
    if (request.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kVersions) == 1) {
        state.perItemVersions = BrowseState::kAllVersions;
        logger.DebugLvl(-1, caller, "All Matching Versions will be returned");
    }
    // A live update reads every version, and writes.
    if (IsLiveUpdateCode(request.get(BrowseRequest::kOpType))) state.perItemVersions = BrowseState::kAllVersions;
}

DBMODE OpenModeOf(BrowseRequest& request) {
    return IsLiveUpdateCode(request.get(BrowseRequest::kOpType)) ? DBMODE_WRITE : DBMODE_READ;
}

}  // namespace

bool IdxFSApp::CouldDropSortCacheImmediately(databrowse::BrowseRequest& request) {
    if (!request.has(BrowseRequest::kQueries)) return false;
    bool sawDataQuery = false;
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
        sawDataQuery = true;
        if (!query.has(databrowse::Query::kDataParam)) return false;
        const auto data = query.get(databrowse::Query::kDataParam);
        if (!data.has(databrowse::DataParam::kPaging)) return false;
        if (data.get(databrowse::DataParam::kPaging).get(databrowse::BrowsePaging::kCount) != kAllResults) return false;
    }
    return sawDataQuery;
}

KeskError IdxFSApp::OpenDbForOperation(const databrowse::BrowseRequest& request, DBMODE mode) {
    // The browse dispatch may have opened it already to fill the version filters: kept, with the
    // connection its views hold, when it is open in the mode asked.
    const db_params_t params = DbParamsOf(request);
    if (params == m_dbParams && mode == m_dbMode) return KeskError();
    KeskError err = OpenDb(params, mode);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::HoldSessionCache(databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation,
                                     SessionCache*& cache, bool& held) {
    EvDebug logger;
    const std::string sessionId = BrowseRequestView::SessionIdOf(request);
    SessionCaches* caches = SessionCaches::Registered();
    const int got = caches != nullptr ? caches->Get(sessionId, operation, cache, true) : -1;
    if (got < 0) {
        logger.DebugLvl(-1, logger.CallerName(__PRETTY_FUNCTION__), "Failed to obtain cache for session [%s], ret [%d]",
                        sessionId.c_str(), got);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to obtain cache for session [%s]", sessionId.c_str());
    }
    held = true;
    // A new cache takes the browse job's version filters, and the view's archive files; a cache the
    // session kept from an earlier request takes them again when the job filled them anew since
    // (a read at another time, of another database): filters of the earlier request would hide
    // what this one is to see.
    bool taken = got == 1;
    if (BrowseJobWithFilters* job = AsBrowseJob(GetJobInfoObject())) {
        MutexLock filtersLock(job->GetFiltersLock());
        if (got == 1 || job->GetFilling() != caches->FiltersFillingOf(*cache)) {
            caches->TakeVersionFilters(*cache, job->GetVersionFilters(), job->GetFilling());
            taken = true;
        }
    }
    if (!taken) return KeskError();
    databrowse::DatabaseInfo dbInfo(BrowseRequestView::DbInfoOf(request));
    KeskError err = BrowseOperations::FillFilter(*this, &dbInfo, request, operation, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::ProcessBrowseRequest(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    EvDebug logger;
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    if (!TargetOf(request).get(databrowse::IndexTarget::kIndexDbInfo).has(databrowse::IndexDBInfo::kDatabaseInfo)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Database information is not set in browse request");
    }
    const std::string sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    const std::unique_ptr<BrowseRequestScope> scope = BrowseOperations::NewRequestScope();
    if (scope == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "the browse state");
    SetInitialState(scope->State(), request, logger, caller);

    SessionCache* cache = nullptr;
    bool cacheHeld = false;
    bool dropAtOnce = false;
    // Runs the operation; every outcome goes through the tail below.
    auto run = [&]() -> KeskError {
        KeskError err = OpenDbForOperation(request, OpenModeOf(request));
        if (err.IsError()) return err.Push(IDX_HERE);
        err = BrowseOperations::ConvertQueries(*this, request, scope->Processors(), scope->Info());
        // A request whose queries did not convert must not run some other operation instead.
        if (err.IsError()) return err.Push(IDX_HERE);
        const BROWSE_REQ_OPTYPE operation = GetBrowseRequestOpType(request, scope->State());
        err = HoldSessionCache(request, operation, cache, cacheHeld);
        if (err.IsError()) return err;
        const BrowseOperations::Handler handle = BrowseOperations::HandlerOf(operation);
        if (handle == nullptr) return KeskError();  // no operation: nothing to answer
        BrowseOperationRun operationRun{*this, request, handler, scope->Info(), scope->Processors(),
                                        cache, operation, logger, caller};
        err = handle(operationRun);
        dropAtOnce = operationRun.dropAtOnce;
        return err;
    };
    KeskError result;
    try {
        result = run();
    } catch (const KeskError& raised) {
        result = raised;  // an operation that raises its error is answered like one that returns it
    }
    return FinishBrowseRequest(sessionId, result, cacheHeld, dropAtOnce);
}

KeskError IdxFSApp::FinishBrowseRequest(const std::string& sessionId, KeskError result, bool cacheHeld,
                                        bool dropAtOnce) {
    // A road that walked on past a cursor's failure would answer fewer items than the index holds:
    // a damaged page met anywhere in the request is answered as the damaged index, whatever the
    // road made of it.
    KeskError damage = DamageMetByViews();
    if (damage.IsError()) result = damage.Push(IDX_HERE);
    (void)CloseDb();
    // Only this request's own hold is given back: another request of the session may hold the
    // cache as well.
    SessionCaches* caches = SessionCaches::Registered();
    if (caches == nullptr) return result;  // no cache was held
    // A failed release or close is no answer of the request: the clean-up takes the cache later.
    if (cacheHeld) (void)caches->Release(sessionId, dropAtOnce);
    if (result.IsError()) (void)caches->Close(sessionId);
    return result;
}

}  // namespace I2
