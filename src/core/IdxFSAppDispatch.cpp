// The browse-operation dispatch: a browse-type request of one view and component is run on its
// database with the session's cache, through the application's operations. The operations are a
// table from browse operation to handler (a subsystem that answers a new operation adds its row);
// one common tail answers a damaged index met on the way, closes the database and gives the
// session cache back whatever the outcome.
#include <memory>

#include "base/IdxUtils.h"
#include "base/KeskPath.h"
#include "core/BrowseInfo.h"
#include "core/BrowseJob.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/TapzoRestore.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr int64_t kBrowseByVersionParent = 2;
constexpr int64_t kBrowseByObjectGuid = 1;
constexpr int64_t kAllResults = -1;
constexpr int64_t kLiveBrowseCount = 500000;

using BrowseRequestView::DbParamsOf;
using BrowseRequestView::IsLiveUpdateCode;
using BrowseRequestView::TargetOf;

// A path as the query parser reads it in a term: the root of a '\' application doubled first.
std::string QueryPath(const std::string& path, char separator, bool doubleAnyRootBackslash) {
    std::string fixed = Utils::FixPath(path, separator);
    if (fixed == "\\" && (doubleAnyRootBackslash || separator == '\\')) fixed += "\\";
    return Utils::EscapePath(fixed, toEscapeItems);
}

// The plain browse of the first path: its children, or a lookup by GUID.
std::string PlainBrowseQuery(BrowseRequest& request, char separator) {
    const auto paths = request.get(BrowseRequest::kPaths);
    const std::string path = paths.begin() != paths.end() ? (*paths.begin()).get(databrowse::BrowsePath::kPath) : "";
    const int64_t browseBy = request.get(BrowseRequest::kPathType);
    // GUID values are escaped like names, so that a value cannot end its term early.
    if (browseBy == kBrowseByVersionParent) return "version_guid_parent:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
    if (browseBy == kBrowseByObjectGuid) return "object_guid:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
    return "l_parent:\"" + QueryPath(path, separator, false) + "\"";
}

std::string TapzoVolumeRestoreQuery(BrowseRequest& request, char separator) {
    std::string query = "mountpoint:true";
    const auto excluded = request.get(BrowseRequest::kExcludedPaths);
    if (excluded.begin() == excluded.end()) return query;
    query += " AND_NOTIN l_path:{";
    bool first = true;
    for (auto path : excluded) {
        if (!first) query += ",";
        first = false;
        query += QueryPath(path.get(databrowse::BrowsePath::kPath), separator, true);
    }
    return query + "}";
}

// What one browse operation runs with: the application and the request, the answer stream, the
// request's browse state and converted queries, the session's cache, the log of the dispatch; and
// what the operation decides of the tail: whether the session's sort cache may go at once.
struct OperationRun {
    IdxFSApp& app;
    BrowseRequest& request;
    BrowseResponseHandler* handler;
    browse_info_t& state;
    QResultProcessorsMap_t& processors;
    SessionCache* cache;
    BROWSE_REQ_OPTYPE operation;
    EvDebug& logger;
    const char* caller;
    bool dropAtOnce = false;
};

using OperationHandler = KeskError (*)(OperationRun&);

// A restore's start: answered from the session's cached finished result of the same request
// (answered), or its processor made ready to take the restore's items. The directory keys the
// session's finished result; a restore answered here writes no vector, so nothing is made in the
// home.
KeskError StartRestore(OperationRun& run, bool withSubfolder, bool& answered, RestoreResultProcessor& processor) {
    const auto target = TargetOf(run.request);
    const std::string clientName = run.request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    const uint64_t jobId = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
    std::string dir;
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType, jobId,
                                                              target.get(databrowse::IndexTarget::kRestoreVectorDir),
                                                              dir, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string subfolder =
        run.request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kRestoreVectorSubfolder);
    if (withSubfolder && !subfolder.empty()) dir = KeskPath::Append(dir, subfolder);
    // A long restore's sort spills to the home's temporary directory, made only if it does.
    std::string tempDir;
    err = IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempDir, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    processor.SetSpillDirectory(tempDir);
    bool cached = false;
    err = processor.Initialize(run.request, run.handler, run.app.GetJobInfoObject(), dir, cached);
    if (err.IsError()) return err.Push(IDX_HERE);
    answered = cached;
    if (!cached) return KeskError();
    err = processor.SendRestoreResultCacheInfo(run.handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// ---- The handlers, one per operation (or pair of operations answered alike). ----

KeskError RunBrowse(OperationRun& run) {
    run.state.queryText = PlainBrowseQuery(run.request, run.app.getDelimiter());
    run.logger.DebugLvl(2, run.caller, "Converted Browse request query string to [%s]", run.state.queryText.c_str());
    KeskError err = run.app.Find(run.state, run.request, run.handler, BROWSE_OP_BROWSE);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunFind(OperationRun& run) {
    KeskError err = run.app.FindWrapper(run.state, run.request, run.handler, BROWSE_OP_FIND, run.processors);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunFilteredBrowse(OperationRun& run) {
    if (run.state.queryText.empty()) run.state.queryText = "(filename:*)";
    KeskError err = run.app.FilteredBrowse(run.state, run.request, run.handler);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunRestore(OperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, false, answered, processor);
    if (err.IsError() || answered) return err;
    run.app.FormRestoreQuery(run.state, run.request, false);
    err = run.app.Restore(run.state, run.request, run.handler, processor);
    run.dropAtOnce = true;
    return err;
}

KeskError RunAllVersions(OperationRun& run) {
    return run.app.ViewAllVersions(run.state, run.request, run.handler, run.operation, nullptr);
}

KeskError RunRestoreAllVersions(OperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, false, answered, processor);
    if (err.IsError() || answered) return err;
    return run.app.ViewAllVersions(run.state, run.request, run.handler, run.operation, &processor);
}

KeskError RunStubbingCandidates(OperationRun& run) {
    run.dropAtOnce = true;
    return run.app.FilterStubbingCandidates(run.request, run.handler, run.cache->getVersionFilter());
}

KeskError RunSyntheticFull(OperationRun& run) {
    const auto target = TargetOf(run.request);
    const std::string clientName = run.request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    const uint64_t jobId = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
    std::string dir;
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType, jobId, dir);
    if (err.IsError()) return err.Push(IDX_HERE);
    auto* restoreCache = dynamic_cast<RestoreSessionCache*>(run.cache);
    if (restoreCache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    restoreCache->SetRstVectorPath(dir);
    bool blockLevel = false;
    for (const auto& [guid, job] : run.cache->getVersionFilter().imageFilter.jobs) blockLevel |= job.isBlockLevel;
    err = run.app.QualifyForSyntheticFull(run.request, run.handler, blockLevel);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RunListMedia(OperationRun& run) {
    run.app.FormRestoreQuery(run.state, run.request, false);
    return run.app.ListMedia(run.state, run.request, run.handler, BROWSE_OP_LIST_MEDIA);
}

KeskError RunReferenceCopy(OperationRun& run) { return run.app.ReferenceCopy(run.state, run.request, run.handler); }

KeskError RunLiveBrowse(OperationRun& run) {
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

KeskError RunExtentBrowse(OperationRun& run) { return run.app.ExtentBrowse(run.state, run.request, run.handler); }

KeskError RunTranslateViewPaths(OperationRun& run) {
    run.app.FormRestoreQuery(run.state, run.request, false);
    return run.app.TranslateBrowseViewPaths(run.state, run.request, run.handler, BROWSE_OP_TRANSLATE_VIEW_PATHS);
}

KeskError RunVolumeBrowse(OperationRun& run) {
    run.state.queryText = "mountpoint:true";
    run.logger.DebugLvl(-1, run.caller, "Doing Volume level browse, query [%s]", run.state.queryText.c_str());
    return run.app.FilteredBrowse(run.state, run.request, run.handler);
}

KeskError RunVolumeTapzoRestore(OperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, true, answered, processor);
    if (err.IsError() || answered) return err;
    const char separator = run.app.getDelimiter();
    if (IsTapzoRestoreForVolumes(run.request, separator)) {
        run.state.queryText = TapzoVolumeRestoreQuery(run.request, separator);
        run.logger.DebugLvl(-1, run.caller, "This is volume browse for tapzo restore, query [%s]",
                            run.state.queryText.c_str());
    } else {
        run.app.FormRestoreQuery(run.state, run.request, false);
    }
    return run.app.Restore(run.state, run.request, run.handler, processor);
}

KeskError RunLiveRestore(OperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, false, answered, processor);
    if (err.IsError()) return err;
    if (answered) {
        run.dropAtOnce = true;
        return err;
    }
    return run.app.DoLiveRestore(run.request, run.handler, processor);
}

KeskError RunIndexLogs(OperationRun& run) {
    run.dropAtOnce = true;
    return run.app.GenerateIdxLogs(run.request, run.handler);
}

KeskError RunTranslateLongPaths(OperationRun& run) {
    run.app.FormRestoreQuery(run.state, run.request, false);
    return run.app.TranslateLongPaths(run.state, run.request, run.handler, BROWSE_OP_TRANSLATE_LONG_PATHS);
}

KeskError RunLiveUpdate(OperationRun& run) {
    return run.app.LiveUpdate(run.state, run.request, run.handler, run.cache->getVersionFilter());
}

KeskError RunFindByGuid(OperationRun& run) {
    return run.app.FindByGuid(run.request, run.handler, run.cache->getVersionFilter());
}

KeskError RunFetchExtentBitmap(OperationRun& run) {
    run.dropAtOnce = true;
    return run.app.FetchIdxExtentBitmap(run.request, run.handler);
}

KeskError RunNoop(OperationRun& run) {
    run.logger.DebugLvl(-1, run.caller, "This is Noop. Return no results.");
    return KeskError();
}

// The operations the dispatch answers, each by its handler. An operation without a row answers
// nothing (success): a subsystem that comes to answer one adds its row.
struct OperationRow {
    BROWSE_REQ_OPTYPE operation;
    OperationHandler handler;
};
constexpr OperationRow kOperations[] = {
    {BROWSE_OP_BROWSE, RunBrowse},
    {BROWSE_OP_FIND, RunFind},
    {BROWSE_OP_FILTERED_BROWSE, RunFilteredBrowse},
    {BROWSE_OP_RESTORE, RunRestore},
    {BROWSE_OP_ALL_VERSIONS, RunAllVersions},
    {BROWSE_OP_ALL_VERSIONS_ALT, RunAllVersions},
    {BROWSE_OP_RESTORE_ALL_VERSIONS, RunRestoreAllVersions},
    {BROWSE_OP_STUBBING_CANDIDATES, RunStubbingCandidates},
    {BROWSE_OP_STUBBING_CANDIDATES_ALT, RunStubbingCandidates},
    {BROWSE_OP_SYNTHETIC_FULL, RunSyntheticFull},
    {BROWSE_OP_LIST_MEDIA, RunListMedia},
    {BROWSE_OP_REFERENCE_COPY, RunReferenceCopy},
    {BROWSE_OP_LIVE_BROWSE, RunLiveBrowse},
    {BROWSE_OP_EXTENT_BROWSE, RunExtentBrowse},
    {BROWSE_OP_TRANSLATE_VIEW_PATHS, RunTranslateViewPaths},
    {BROWSE_OP_VOLUME_BROWSE, RunVolumeBrowse},
    {BROWSE_OP_VOLUME_TAPZO_RESTORE, RunVolumeTapzoRestore},
    {BROWSE_OP_LIVE_RESTORE, RunLiveRestore},
    {BROWSE_OP_GENERATE_INDEX_LOGS, RunIndexLogs},
    {BROWSE_OP_TRANSLATE_LONG_PATHS, RunTranslateLongPaths},
    {BROWSE_OP_LIVE_UPDATE, RunLiveUpdate},
    {BROWSE_OP_FIND_BY_GUID, RunFindByGuid},
    {BROWSE_OP_FETCH_EXTENT_BITMAP, RunFetchExtentBitmap},
    {BROWSE_OP_NOOP, RunNoop},
};

OperationHandler HandlerOf(BROWSE_REQ_OPTYPE operation) {
    for (const OperationRow& row : kOperations) {
        if (row.operation == operation) return row.handler;
    }
    return nullptr;
}

// Sets what the request's mode and options decide of the browse state before any operation runs.
void SetInitialState(browse_info_t& state, BrowseRequest& request, EvDebug& logger, const char* caller) {
    const auto mode = TargetOf(request).get(databrowse::IndexTarget::kFlags);
    state.skipBucketSort = mode.get(databrowse::RequestMode::kBucketSort) == 0;
    state.forceFullScan = mode.has(databrowse::RequestMode::kVersions) && mode.get(databrowse::RequestMode::kVersions) == 2;
    if (request.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kVersions) == 1) {
        state.perItemVersions = browse_info_t::kAllVersions;
        logger.DebugLvl(-1, caller, "All Matching Versions will be returned");
    }
    // A live update reads every version, and writes.
    if (IsLiveUpdateCode(request.get(BrowseRequest::kOpType))) state.perItemVersions = browse_info_t::kAllVersions;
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
    const int got = GetCacheForSession(sessionId, operation, cache, true);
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
        if (got == 1 || job->GetFilling() != cache->GetFiltersFilling()) {
            cache->setVersionFilter(job->GetVersionFilters(), job->GetFilling());
            taken = true;
        }
    }
    if (!taken) return KeskError();
    databrowse::DatabaseInfo dbInfo(BrowseRequestView::DbInfoOf(request));
    KeskError err = FillViewSpecificAFileFilter(&dbInfo, request, operation, cache);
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
    browse_info_t state;
    SetInitialState(state, request, logger, caller);

    SessionCache* cache = nullptr;
    bool cacheHeld = false;
    bool dropAtOnce = false;
    // Runs the operation; every outcome goes through the tail below.
    auto run = [&]() -> KeskError {
        KeskError err = OpenDbForOperation(request, OpenModeOf(request));
        if (err.IsError()) return err.Push(IDX_HERE);
        QResultProcessorsMap_t processors;
        err = ConvertBrowseRequestQueries(request, processors, state);
        // A request whose queries did not convert must not run some other operation instead.
        if (err.IsError()) return err.Push(IDX_HERE);
        const BROWSE_REQ_OPTYPE operation = GetBrowseRequestOpType(request, state);
        err = HoldSessionCache(request, operation, cache, cacheHeld);
        if (err.IsError()) return err;
        const OperationHandler handle = HandlerOf(operation);
        if (handle == nullptr) return KeskError();  // no operation: nothing to answer
        OperationRun operationRun{*this, request, handler, state, processors, cache, operation, logger, caller};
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
    if (cacheHeld) {
        if (dropAtOnce) {
            (void)ReleaseCacheForSessionAndMarkAsNotNeeded(sessionId);
        } else {
            (void)ReleaseCacheForSession(sessionId);
        }
    }
    if (result.IsError()) (void)CloseCacheForSession(sessionId);
    return result;
}

}  // namespace I2
