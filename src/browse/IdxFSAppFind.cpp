// Find: a query evaluated on one view, its matching versions walked newest first with one place per
// node (or as many as the request asks for), each kept when the version filters, the qualification
// rules, the query's row criteria and (when asked) the strict parent-folder ACL checks admit it, and
// handed to the query's result processors, which send the page, the aggregates and the top/bottom
// items. What the evaluation and the sort found stays in the session's query-path cache, so that
// the next page of the same query and sort is cut from it without evaluating or sorting again.
//
// FindWrapper runs Find once per converted query of a find request, each narrowed to the request's
// browse path.
#include <memory>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "qualify/AclChecks.h"
#include "browse/QueryConverters.h"
#include "core/BrowseInfo.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/MessageClasses.h"
#include "results/FSAppResponseFormatter.h"
#include "results/QPathCache.h"
#include "results/ResponseFormatterFactory.h"
#include "results/ResultSetCache.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr int kSkipLineLevel = 7;
constexpr int kDefaultSortingThreshold = 100000;
// A scan that skips every version still looks at the quit flag this often.
constexpr uint64_t kQuitCheckInterval = 1000;
// From this many items a find reads the index as one pass (IndexStore::SetOnePassReads). Measured
// with a name pattern matching one item in 160, processor time of one pass against the usual reads:
// at 1 million items 0.27-0.33 s against 0.41-0.43 s, at 3 million 0.57-0.61 s against 1.0-1.2 s,
// at 10 million 1.4-1.7 s against 5.0-5.4 s. Smaller finds keep the usual reads, which served them
// well.
constexpr uint64_t kOnePassReadNodes = 1000000;

bool ShouldQuit(IndexingJobInfo* job) { return job != nullptr && job->ShouldQuitJob(); }

// The query text of one find query narrowed to the request's single browse path: the path itself
// when it names no wildcard, else everything below the part before the wildcard.
std::string NarrowToBrowsePath(const std::string& firstPath, char delimiter, const std::string& query) {
    std::string path = Utils::FixPath(firstPath, delimiter);
    const std::string wildcard = delimiter == '/' ? "**/*" : "**\\*";
    const size_t at = path.rfind(wildcard);
    if (at == std::string::npos) {
        const std::string term = "path:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
        return query.empty() ? term : term + " AND ( " + query + " )";
    }
    path = path.substr(0, at);
    if (path.size() == 1) return query;
    path = Utils::FixPath(path, delimiter);
    const std::string term = "ancestor:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
    return query.empty() ? term : term + " AND (" + query + ")";
}

// What the walk of a folder's children kept by the evaluation keeps with each row. A walk that
// does more than make a sorted page (aggregates, top/bottom items, associated items, every row
// sent, per-version ACL checks), or makes one in no order, keeps every column and every name.
struct KeptForWalk {
    // The version columns: those the walk reads of every row (the per-node filter, the validity
    // and qualification checks, the criteria) and those the sort fields read. Any column not kept
    // is still read, from the row, when asked for.
    uint64_t columns = ~uint64_t{0};
    // Whether it asks the name of every row: a page sorted by other fields than the name and the
    // extension names its own items only.
    bool names = true;
};

KeptForWalk KeptForWalkOf(const std::vector<databrowse::FilteredBrowseField>& sortFields, bool pageOnly) {
    KeptForWalk kept;
    if (!pageOnly || sortFields.empty()) return kept;
    using Column = VersionTableCursor::Column;
    kept.columns = 0;
    kept.names = false;
    const auto keep = [&kept](Column column) { kept.columns |= uint64_t{1} << column; };
    for (const Column column : {VersionTableCursor::kId, VersionTableCursor::kNode, VersionTableCursor::kParent,
                                VersionTableCursor::kNameId, VersionTableCursor::kAfile, VersionTableCursor::kFlags,
                                VersionTableCursor::kIdxFlags, VersionTableCursor::kOrderBy,
                                VersionTableCursor::kDeathImage}) {
        keep(column);
    }
    for (const databrowse::FilteredBrowseField field : sortFields) {
        switch (field) {
        case databrowse::FBF_MODIFICATION_TIME:
        case databrowse::FBF_LAST_MODIFIED:
            keep(VersionTableCursor::kMtime);
            break;
        case databrowse::FBF_SIZE:
            keep(VersionTableCursor::kAppSize);
            break;
        case databrowse::FBF_AFILE_OFFSET:
            keep(VersionTableCursor::kOffset);
            break;
        case databrowse::FBF_NAME:
        case databrowse::FBF_EXTENSION:
            kept.names = true;
            break;
        default:
            break;  // the parent path, archive file and folder parts read kept columns
        }
    }
    return kept;
}

// Keeps the first failure of a row of sends.
void KeepFirst(KeskError& first, const KeskError& next) {
    if (first.IsSuccess() && next.IsError()) first = next;
}

}  // namespace

KeskError IdxFSApp::FindWrapper(browse_info_t& state, databrowse::BrowseRequest& request,
                                BrowseResponseHandler* handler, BROWSE_REQ_OPTYPE operation,
                                std::map<std::pair<std::string, std::string>, QueryResultProcessors_t>& processors) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string firstPath = BrowseRequestView::FirstPathOf(request);
    const bool restoreForm = request.get(BrowseRequest::kPaths).size() >= 2 || request.get(BrowseRequest::kPathType) != 0;
    KeskError first;
    // The queries with a data query first, then those that only aggregate.
    for (const bool withData : {true, false}) {
        for (auto& [key, entryProcessors] : processors) {
            if (entryProcessors.dataProcessor.IsInitialized() != withData) continue;
            state.filterKey = key.first;
            state.queryText = key.second;
            if (restoreForm) {
                FormRestoreQuery(state, request, true);
            } else if (!request.get(BrowseRequest::kPaths).empty() && firstPath != "\\**\\*" && firstPath != "/**/*") {
                state.queryText = NarrowToBrowsePath(firstPath, getDelimiter(), state.queryText);
            }
            if (state.queryText.empty()) state.queryText = "(filename:*)";
            state.queryResultProcessors = entryProcessors;
            m_logger.DebugLvl(3, caller, "Unique query [%s], filters [%s]", state.queryText.c_str(),
                              state.filterKey.c_str());
            KeskError err = Find(state, request, handler, operation);
            if (err.IsError()) {
                m_logger.DebugLvl(1, caller, "Find of query [%s] failed [%s]", state.queryText.c_str(),
                                  err.AsString().c_str());
                KeepFirst(first, err);
                // The job is going away: the other queries would only be stopped in turn.
                if (err.GetErrNo() == 1003) return first.Push(IDX_HERE);
            }
        }
    }
    if (first.IsError()) return first.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::Find(browse_info_t& state, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                         BROWSE_REQ_OPTYPE operation) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    // ---- set-up ----
    SessionCache* session = nullptr;
    if (GetCacheForSession(BrowseRequestView::SessionIdOf(request), BROWSE_OP_FIND, session, false) < 0 ||
        session == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    VersionFilters_t& filters = session->getVersionFilter();
    const auto dbInfo = BrowseRequestView::DbInfoOf(request);
    std::string viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    int thresholdValue = kDefaultSortingThreshold;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_FIND_RESULTS_SORTING_THRESHOLD, "", thresholdValue);
    // Compared unsigned: a negative threshold never counts a result as large.
    const uint64_t threshold = static_cast<uint64_t>(static_cast<int64_t>(thresholdValue));
    m_logger.DebugLvl(2, caller, "Launching find for view [%s] component [%s]", viewId.c_str(), componentId.c_str());

    QPathCache* pathCache = nullptr;
    const int pathRet = session->GetQPathCache(BrowseRequestView::FirstPathOf(request), state.queryText, state.filterKey, pathCache, true);
    if (pathRet != 0 || pathCache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get query path cache, ret [%d]", pathRet);
    }

    FSView* view = nullptr;
    KeskError err = OpenFsView(viewId, componentId, view);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A find over a large index reads most of the file once; set before the snapshot, undone after.
    IndexOnePassReads onePass(view->GetStoreShared(), view->GetNumNodes() >= kOnePassReadNodes);
    // Every read of the find on one snapshot of the index: one read lock for all its statements.
    IndexReadSnapshot snapshot(view->GetStoreShared());

    const auto advanced = request.get(BrowseRequest::kAdvancedConfig);
    const int64_t requestOpType = request.get(BrowseRequest::kOpType);
    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);

    std::string tempDir;
    const std::string clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    err = IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempDir, true);
    if (err.IsError()) return err.Push(IDX_HERE);

    // ---- evaluation, while the query path has found nothing yet ----
    ResultSet& filtered = pathCache->GetFilteredResults();
    QueryResult queryResult(&filtered);
    QueryResultProcessors_t& processors = state.queryResultProcessors;
    // The rows of a folder's children, read whole by the evaluation: the walk below loads them
    // instead of reading each again. Read under the same snapshot as the walk.
    CTreeRowStore evaluatedRows;
    // Past this many rows the walk reads them again rather than hold them all in memory; by
    // default a result that large is sorted bucket by bucket, not walked whole.
    evaluatedRows.SetLimit(kDefaultSortingThreshold);
    const bool associatedItems = BrowseRequestView::OptionOf(request, databrowse::BrowseOptions::kAssociatedItems) != 0;
    if (filtered.Empty()) {
        QueryOptions options;
        options.keptRows = &evaluatedRows;
        const bool pageOnly = processors.dataProcessor.IsInitialized() && processors.aggrProcessors.empty() &&
                              !processors.topBottomProcessor.IsEnabled() && !associatedItems &&
                              !RequesterAccess::ChecksAnything(filters);
        const KeptForWalk kept = KeptForWalkOf(processors.dataProcessor.GetSortFields(), pageOnly);
        options.keptColumns = kept.columns;
        options.keptNames = kept.names;
        const auto jobSelection =
            advanced.get(databrowse::BrowseAdvancedConfig::kAdvancedSettings).get(databrowse::BrowseAdvancedSettings::kJobSelection);
        if (jobSelection.has(databrowse::BrowseJobSelection::kInstallationId)) {
            options.orbinNumber = static_cast<uint32_t>(jobSelection.get(databrowse::BrowseJobSelection::kInstallationId));
        }
        bool evaluate = true;
        if (requestOpType == 0 && !access.AdmitsBrowsedFolder(view, filters)) {
            m_logger.DebugLvl(1, caller, "The path does not have the valid ACL permission.");
            evaluate = false;
        }
        if (evaluate) {
            err = ParseAndEvaluateQuery(view, state.queryText, queryResult, options);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (getAppType() == kTableObjectAppType) FilterByMetadata(view, processors.filterCriteriaValues, queryResult);

        if (filtered.Empty()) {
            if (IsLinkView(viewId) && !queryResult.GetMissingPaths().empty()) {
                m_logger.DebugLvl(1, caller, "Probably looking for BrowseViewLinks as the viewId is [%s]", viewId.c_str());
                std::set<std::string> missing = queryResult.GetMissingPaths();
                return CheckAndResolveBrowseViewLinks(missing, request, handler, view, session, nullptr);
            }
            m_logger.DebugLvl(2, caller, "Filtered Results is Empty");
            std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);
            for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
                (void)aggregate.SendResult(handler, formatter.get());  // an empty answer has no page to spoil
            }
            return KeskError();
        }
        if (filtered.Size() > threshold) {
            err = TryReduceFilteredResultSet(view, request, filtered, filters);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }

    // ---- the sorted result set: reused, grown bucket by bucket, or built by a scan ----
    const bool bucketSort = !state.skipBucketSort && DoBucketSort(state.filteredBrowseFields) && filtered.Size() > threshold;
    const CacheType kind = bucketSort ? CACHE_TYPE_PARTIAL : CACHE_TYPE_WHOLE;
    std::string uniqueId;
    const int cacheRet = pathCache->GetCache(state.filteredBrowseFields, state.sortOrder, kind, uniqueId, true);
    ResultSetCache* sorted = pathCache->FindCache(uniqueId);
    // A set of the other form (the threshold changed between pages) is made again in this one: a
    // whole set never serves as a partial one, nor the other way round.
    if (sorted != nullptr && (sorted->AsPartial() != nullptr) != bucketSort) {
        const int made = pathCache->CreateCache(state.filteredBrowseFields, uniqueId, kind, state.sortOrder);
        sorted = made == 1 ? pathCache->FindCache(uniqueId) : nullptr;
        if (sorted == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to make sorted result set [%s], ret [%d]",
                                           uniqueId.c_str(), made);
        }
    } else if (sorted == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get sorted result set [%s], ret [%d]",
                                       uniqueId.c_str(), cacheRet);
    }
    const bool existed = cacheRet == 0 && sorted->GetCacheType() == kind;
    const uint64_t pageEnd = state.pagingStart + state.requestedCount;
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);

    if (existed && !sorted->Empty() && !associatedItems) {
        if (!bucketSort || pageEnd <= sorted->Size()) {
            const uint64_t total = bucketSort ? filtered.Size() : sorted->Size();
            return SendPageResults(view, &sorted->GetResults(), total, request, formatter.get(), handler, pathCache,
                                   filters);
        }
        err = BucketSort(request, view, state, filtered, sorted->AsPartial(), filters, processors.filterCriteriaValues,
                         processors.dataProcessor.GetWhereClause(), tempDir, formatter.get());
        if (err.IsError()) return err.Push(IDX_HERE);
        return SendPageResults(view, &sorted->GetResults(), filtered.Size(), request, formatter.get(), handler,
                               pathCache, filters);
    }

    const uint32_t nodeCount = static_cast<uint32_t>(view->GetNumNodes());
    if (bucketSort) {
        PartialResultSetCache* partial = sorted->AsPartial();
        partial->GetNversionFilter().Initialize(nodeCount, state.perItemVersions);
        err = BucketSort(request, view, state, filtered, partial, filters, processors.filterCriteriaValues,
                         processors.dataProcessor.GetWhereClause(), tempDir, formatter.get());
        if (err.IsError()) return err.Push(IDX_HERE);
        return SendPageResults(view, &sorted->GetResults(), filtered.Size(), request, formatter.get(), handler,
                               pathCache, filters);
    }

    // ---- full scan ----
    // Without a sort cache the ids are kept unsorted.
    (void)processors.dataProcessor.InitializeCache(uniqueId, tempDir, sorted, filtered.Size());
    NVersionFilter perNode(nodeCount, state.perItemVersions);
    VersionTableIterator iterator;
    iterator.SetForceFullScan(state.forceFullScan);
    // Newest first, so that the place a node has goes to its newest version.
    iterator.SetNewestFirst(true);
    iterator.UseKeptRows(&evaluatedRows);
    filters.skipFakeVersions = operation != BROWSE_OP_BROWSE;
    filters.skipPseudoVersions = filters.skipFakeVersions;
    if (advanced.has(databrowse::BrowseAdvancedConfig::kKeepPseudo) &&
        advanced.get(databrowse::BrowseAdvancedConfig::kKeepPseudo) != 0) {
        filters.skipPseudoVersions = false;
    }
    m_logger.DebugLvl(6, caller, " Skipping fake version set to [%s] for optype [%d]",
                      filters.skipFakeVersions ? "true" : "false", static_cast<int>(operation));

    const bool onlyFailedInRange = BrowseRequestView::OptionOf(request, databrowse::BrowseOptions::kFailedLocations) != 0;
    IndexingJobInfo* job = GetJobInfoObject();
    uint64_t scanned = 0;
    // Asked once: a line per version is rarely written, and asking costs as much as the checks.
    const bool logEachVersion = m_logger.IsWritten(kSkipLineLevel);
    // No criteria admit every version.
    std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria = processors.filterCriteriaValues;
    for (VersionTableCursor* version = iterator.First(&filtered, view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        const unsigned long long id = version->GetVersionId();
        const uint32_t node = version->GetNodeId();
        if (++scanned % kQuitCheckInterval == 0 && ShouldQuit(job)) return IndexingJobInfo::QuitError(IDX_HERE);
        if (logEachVersion) m_logger.DebugLvl(kSkipLineLevel, caller, "Checking for version [%llu] ", id);
        if (!perNode.CanAddVersion(node)) {
            m_logger.DebugLvl(kSkipLineLevel, caller,
                              "Skipping  Version [%llu] as another version for same node is selected.", id);
            continue;
        }
        if (!IsValidVersion(view, *version, filters)) {
            m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping  Version [%llu] as this version is not qualified", id);
            continue;
        }
        if (state.forceFullScan) {
            perNode.AddVersion(node);
            if (!filtered.IsPresent(id)) {
                m_logger.DebugLvl(kSkipLineLevel, caller,
                                  "Skipping  Version [%llu] as it does not match filter criteria", id);
                continue;
            }
        }
        if (criteria.empty() || PassesQueryFilters(*version, criteria)) {
            // The version takes its node's place even when the tests below drop it.
            perNode.AddVersion(node);
            if (!IsVersionQualified(view, *version, filters, access)) continue;
            if (onlyFailedInRange && (version->GetIdxFlags() & VersionFlags::kIdxFailedInRange) == 0) continue;
            if (!associatedItems) {
                err = processors.dataProcessor.ProcessQueryResult(view, *version, id, formatter.get(), handler);
                if (err.IsError()) return err.Push(IDX_HERE);
                if (processors.topBottomProcessor.IsEnabled()) {
                    err = processors.topBottomProcessor.ProcessQueryResult(view, *version, id, formatter.get(),
                                                                           handler);
                    if (err.IsError()) return err.Push(IDX_HERE);
                }
                for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
                    err = aggregate.ProcessQueryResult(view, *version, id, formatter.get(), handler);
                    if (err.IsError()) return err.Push(IDX_HERE);
                }
            } else {
                err = CheckAndAddAssociatedItems(view, *version, formatter.get(), handler, &processors, request,
                                                 filters);
                if (err.IsError()) return err.Push(IDX_HERE);
            }
        }
        if (ShouldQuit(job)) return IndexingJobInfo::QuitError(IDX_HERE);
    }
    // The session keeps the matches for its later requests, which most often only count them.
    filtered.Compact();

    err = processors.dataProcessor.FinalizeResults();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.dataProcessor.SendPageResults(view, filters, &sorted->GetResults(), handler, formatter.get(),
                                                   request);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.topBottomProcessor.SendResult(view, handler, formatter.get(), pathCache);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeskError firstAggregateFailure;
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
        KeepFirst(firstAggregateFailure, aggregate.SendResult(handler, formatter.get()));
    }
    if (firstAggregateFailure.IsError()) return firstAggregateFailure.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
