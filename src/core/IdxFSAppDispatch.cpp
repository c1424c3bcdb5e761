// The browse-operation dispatch: a browse-type request of one view and component is run on its
// database with the session's cache, through the application's operations; one common tail
// closes the database and gives the session cache back whatever the outcome.
#include <memory>

#include "base/IdxUtils.h"
#include "base/KeskPath.h"
#include "core/BrowseInfo.h"
#include "core/BrowseJob.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/NotSupportedYet.h"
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

KeskError IdxFSApp::ProcessBrowseRequest(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    EvDebug logger;
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    const auto target = TargetOf(request);
    const auto indexDb = target.get(databrowse::IndexTarget::kIndexDbInfo);
    if (!indexDb.has(databrowse::IndexDBInfo::kDatabaseInfo)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Database information is not set in browse request");
    }
    databrowse::DatabaseInfo dbInfo(indexDb.get(databrowse::IndexDBInfo::kDatabaseInfo));
    const std::string sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);

    browse_info_t state;
    const auto mode = target.get(databrowse::IndexTarget::kFlags);
    state.skipBucketSort = mode.get(databrowse::RequestMode::kBucketSort) == 0;
    state.forceFullScan = mode.has(databrowse::RequestMode::kVersions) && mode.get(databrowse::RequestMode::kVersions) == 2;
    if (request.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kVersions) == 1) {
        state.perItemVersions = browse_info_t::kAllVersions;
        logger.DebugLvl(-1, caller, "All Matching Versions will be returned");
    }
    bool dropAtOnce = false;
    DBMODE openMode = DBMODE_READ;
    const int64_t opCode = request.get(BrowseRequest::kOpType);
    if (opCode == 7 || opCode == 13 || opCode == 18) {
        state.perItemVersions = browse_info_t::kAllVersions;
        openMode = DBMODE_WRITE;
    }

    SessionCache* cache = nullptr;
    bool cacheHeld = false;
    // Runs the operation; every outcome goes through the tail below.
    auto run = [&]() -> KeskError {
        // The browse dispatch may have opened it already to fill the version filters: kept, with
        // the connection its views hold, when it is open in the mode asked.
        const db_params_t params = DbParamsOf(request);
        const bool open = params == m_dbParams && openMode == m_dbMode;
        KeskError err = open ? KeskError() : OpenDb(params, openMode);
        if (err.IsError()) return err.Push(IDX_HERE);

        QResultProcessorsMap_t processors;
        err = ConvertBrowseRequestQueries(request, processors, state);
        // A request whose queries did not convert must not run some other operation instead.
        if (err.IsError()) return err.Push(IDX_HERE);
        const BROWSE_REQ_OPTYPE operation = GetBrowseRequestOpType(request, state);

        const int got = GetCacheForSession(sessionId, operation, cache, true);
        if (got < 0) {
            logger.DebugLvl(-1, caller, "Failed to obtain cache for session [%s], ret [%d]", sessionId.c_str(), got);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to obtain cache for session [%s]", sessionId.c_str());
        }
        cacheHeld = true;
        if (got == 1) {
            BrowseJobWithFilters* job = AsBrowseJob(GetJobInfoObject());
            if (job != nullptr) {
                std::lock_guard<std::mutex> filtersLock(job->GetFiltersLock());
                cache->setVersionFilter(job->GetVersionFilters());
            }
            err = FillViewSpecificAFileFilter(&dbInfo, request, operation, cache);
            if (err.IsError()) return err.Push(IDX_HERE);
        }

        const std::string clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
        const uint64_t jobId = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
        // The restore operations: answered from a cached finished result, or run with a processor.
        auto restore = [&](bool withSubfolder, bool& answered, RestoreResultProcessor& processor) -> KeskError {
            std::string dir;
            // The directory keys the session's finished result; a restore answered here writes no
            // vector, so nothing is made in the home.
            KeskError setupErr = IndexDirManager::Instance()->GetRstVecDir(
                clientName, IndexDirManager::kIndexEngineType, jobId,
                target.get(databrowse::IndexTarget::kRestoreVectorDir), dir, false);
            if (setupErr.IsError()) return setupErr.Push(IDX_HERE);
            const std::string subfolder =
                request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kRestoreVectorSubfolder);
            if (withSubfolder && !subfolder.empty()) dir = KeskPath::Append(dir, subfolder);
            bool cached = false;
            setupErr = processor.Initialize(request, handler, GetJobInfoObject(), dir, cached);
            if (setupErr.IsError()) return setupErr.Push(IDX_HERE);
            answered = cached;
            if (!cached) return KeskError();
            setupErr = processor.SendRestoreResultCacheInfo(handler);
            if (setupErr.IsError()) return setupErr.Push(IDX_HERE);
            return KeskError();
        };

        const char separator = getDelimiter();
        switch (operation) {
        case BROWSE_OP_BROWSE:
            state.queryText = PlainBrowseQuery(request, separator);
            logger.DebugLvl(2, caller, "Converted Browse request query string to [%s]", state.queryText.c_str());
            err = Find(state, request, handler, BROWSE_OP_BROWSE);
            dropAtOnce = CouldDropSortCacheImmediately(request);
            return err;
        case BROWSE_OP_FIND:
            err = FindWrapper(state, request, handler, BROWSE_OP_FIND, processors);
            dropAtOnce = CouldDropSortCacheImmediately(request);
            return err;
        case BROWSE_OP_FILTERED_BROWSE:
            if (state.queryText.empty()) state.queryText = "(filename:*)";
            err = FilteredBrowse(state, request, handler);
            dropAtOnce = CouldDropSortCacheImmediately(request);
            return err;
        case BROWSE_OP_RESTORE: {
            RestoreResultProcessor processor;
            bool answered = false;
            err = restore(false, answered, processor);
            if (err.IsError() || answered) return err;
            FormRestoreQuery(state, request, false);
            err = Restore(state, request, handler, processor);
            dropAtOnce = true;
            return err;
        }
        case BROWSE_OP_ALL_VERSIONS:
        case BROWSE_OP_ALL_VERSIONS_ALT:
            return ViewAllVersions(state, request, handler, operation, nullptr);
        case BROWSE_OP_RESTORE_ALL_VERSIONS: {
            RestoreResultProcessor processor;
            bool answered = false;
            err = restore(false, answered, processor);
            if (err.IsError() || answered) return err;
            return ViewAllVersions(state, request, handler, operation, &processor);
        }
        case BROWSE_OP_STUBBING_CANDIDATES:
        case BROWSE_OP_STUBBING_CANDIDATES_ALT:
            dropAtOnce = true;
            return FilterStubbingCandidates(request, handler, cache->getVersionFilter());
        case BROWSE_OP_SYNTHETIC_FULL: {
            std::string dir;
            err = IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType, jobId, dir);
            if (err.IsError()) return err.Push(IDX_HERE);
            auto* restoreCache = dynamic_cast<RestoreSessionCache*>(cache);
            if (restoreCache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
            restoreCache->SetRstVectorPath(dir);
            bool blockLevel = false;
            for (const auto& [guid, job] : cache->getVersionFilter().imageFilter.jobs) blockLevel |= job.isBlockLevel;
            // Without a qualifier (not built yet) a synthetic full cannot run.
            if (GetQualifier() == nullptr) {
                return NotSupportedYet(IDX_HERE, blockLevel ? "DoSyntheticFullForBlockLevel" : "SyntheticFull");
            }
            return NotSupportedYet(IDX_HERE, "FSQualifier");
        }
        case BROWSE_OP_LIST_MEDIA:
            FormRestoreQuery(state, request, false);
            return ListMedia(state, request, handler, BROWSE_OP_LIST_MEDIA);
        case BROWSE_OP_REFERENCE_COPY:
            return ReferenceCopy(state, request, handler);
        case BROWSE_OP_LIVE_BROWSE:
            if (handler != nullptr) handler->SetIsLiveBrowse(true);
            for (auto query : request.edit(BrowseRequest::kQueries)) {
                if (query.get(databrowse::Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
                query.edit(databrowse::Query::kDataParam)
                    .edit(databrowse::DataParam::kPaging)
                    .set(databrowse::BrowsePaging::kCount, kLiveBrowseCount);
            }
            err = DoLiveBrowse(state, request, handler);
            dropAtOnce = CouldDropSortCacheImmediately(request);
            return err;
        case BROWSE_OP_EXTENT_BROWSE:
            return ExtentBrowse(state, request, handler);
        case BROWSE_OP_TRANSLATE_VIEW_PATHS:
            FormRestoreQuery(state, request, false);
            return TranslateBrowseViewPaths(state, request, handler, BROWSE_OP_TRANSLATE_VIEW_PATHS);
        case BROWSE_OP_VOLUME_BROWSE:
            state.queryText = "mountpoint:true";
            logger.DebugLvl(-1, caller, "Doing Volume level browse, query [%s]", state.queryText.c_str());
            return FilteredBrowse(state, request, handler);
        case BROWSE_OP_VOLUME_TAPZO_RESTORE: {
            RestoreResultProcessor processor;
            bool answered = false;
            err = restore(true, answered, processor);
            if (err.IsError() || answered) return err;
            if (IsTapzoRestoreForVolumes(request, separator)) {
                state.queryText = TapzoVolumeRestoreQuery(request, separator);
                logger.DebugLvl(-1, caller, "This is volume browse for tapzo restore, query [%s]", state.queryText.c_str());
            } else {
                FormRestoreQuery(state, request, false);
            }
            return Restore(state, request, handler, processor);
        }
        case BROWSE_OP_LIVE_RESTORE: {
            RestoreResultProcessor processor;
            bool answered = false;
            err = restore(false, answered, processor);
            if (err.IsError()) return err;
            if (answered) {
                dropAtOnce = true;
                return err;
            }
            return DoLiveRestore(request, handler, processor);
        }
        case BROWSE_OP_GENERATE_INDEX_LOGS:
            dropAtOnce = true;
            return GenerateIdxLogs(request, handler);
        case BROWSE_OP_TRANSLATE_LONG_PATHS:
            FormRestoreQuery(state, request, false);
            return TranslateLongPaths(state, request, handler, BROWSE_OP_TRANSLATE_LONG_PATHS);
        case BROWSE_OP_LIVE_UPDATE:
            return LiveUpdate(state, request, handler, cache->getVersionFilter());
        case BROWSE_OP_FIND_BY_GUID:
            return FindByGuid(request, handler, cache->getVersionFilter());
        case BROWSE_OP_FETCH_EXTENT_BITMAP:
            dropAtOnce = true;
            return FetchIdxExtentBitmap(request, handler);
        case BROWSE_OP_NOOP:
            logger.DebugLvl(-1, caller, "This is Noop. Return no results.");
            return KeskError();
        default:
            return KeskError();  // no operation: nothing to answer
        }
    };
    KeskError result;
    try {
        result = run();
    } catch (const KeskError& raised) {
        result = raised;  // an operation that raises its error is answered like one that returns it
    }

    // The tail: whatever the outcome. A road that walked on past a cursor's failure would answer
    // fewer items than the index holds: a damaged page met anywhere in the request is answered as
    // the damaged index, whatever the road made of it.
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
