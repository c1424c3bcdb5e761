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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "qualify/AclChecks.h"
#include "browse/NameOrder.h"
#include "browse/QueryConverters.h"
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
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/BrowseInfo.h"
#include "results/FSAppResponseFormatter.h"
#include "results/QPathCache.h"
#include "results/ResponseFormatterFactory.h"
#include "results/ResultSetCache.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr int kDefaultSortingThreshold = 100000;
// From this many items a find reads the index as one pass (IndexStore::SetOnePassReads). Measured
// with a name pattern matching one item in 160, processor time of one pass against the usual reads:
// at 1 million items 0.27-0.33 s against 0.41-0.43 s, at 3 million 0.57-0.61 s against 1.0-1.2 s,
// at 10 million 1.4-1.7 s against 5.0-5.4 s. Smaller finds keep the usual reads, which served them
// well.
constexpr uint64_t kOnePassReadNodes = 1000000;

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
// does more than make a sorted page and its plain aggregates (grouped aggregates, top/bottom items,
// associated items, every row sent, per-version ACL checks), or makes one in no order, keeps every
// column and every name.
struct KeptForWalk {
    // The version columns: those the walk reads of every row (the per-node filter, the validity
    // and qualification checks, the criteria) and those the sort fields read. Any column not kept
    // is still read, from the row, when asked for.
    uint64_t columns = ~uint64_t{0};
    // Whether it asks the name of every row: a page sorted by other fields than the name and the
    // extension names its own items only.
    bool names = true;
};

// Whether an aggregate reads of a row only what a page's walk keeps, with the columns of its field
// added to kept: ungrouped, over a field read from the version row alone (a count's field is most
// often none, which reads nothing).
bool AggregateReadsKeptColumns(const AggrQueryResultProcessor& aggregate, uint64_t& columns) {
    if (aggregate.IsGrouped()) return false;
    switch (aggregate.GetAggrField()) {
    case databrowse::FBF_FOLDER_SIZE:
        return false;  // a folder's size may be brought up to date from its children
    case databrowse::FBF_MODIFICATION_TIME:
    case databrowse::FBF_LAST_MODIFIED:
        columns |= uint64_t{1} << VersionTableCursor::kMtime;
        return true;
    case databrowse::FBF_SIZE:
        columns |= uint64_t{1} << VersionTableCursor::kAppSize;
        return true;
    default:
        return true;  // counted as one
    }
}

// aggregateColumns: the columns the request's aggregates read, added to a page's.
KeptForWalk KeptForWalkOf(const std::vector<databrowse::FilteredBrowseField>& sortFields, bool pageOnly,
                          uint64_t aggregateColumns) {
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
    kept.columns |= aggregateColumns;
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

namespace {

// One find call: what its set-up found, shared by its steps.
struct FindPass {
    FindPass(IdxFSApp& findApp, EvDebug& findLogger, const char* findCaller, browse_info_t& browseState,
             BrowseRequest& browseRequest, BrowseResponseHandler* responseHandler, BROWSE_REQ_OPTYPE findOperation)
        : app(findApp),
          logger(findLogger),
          caller(findCaller),
          state(browseState),
          request(browseRequest),
          handler(responseHandler),
          operation(findOperation) {}

    IdxFSApp& app;
    EvDebug& logger;
    const char* caller;
    browse_info_t& state;
    BrowseRequest& request;
    BrowseResponseHandler* handler;
    BROWSE_REQ_OPTYPE operation;
    SessionCache* session = nullptr;
    VersionFilters_t* filters = nullptr;
    std::string viewId;
    FSView* view = nullptr;
    QPathCache* pathCache = nullptr;
    // A result of more matches than this is sorted bucket by bucket, not walked whole.
    uint64_t threshold = kDefaultSortingThreshold;
    std::unique_ptr<RequesterAccess> access;
    std::string tempDir;
    bool associatedItems = false;
    // The rows of a folder's children, read whole by the evaluation: the scan loads them instead
    // of reading each again. Read under the same snapshot as the scan.
    CTreeRowStore evaluatedRows;
};

// The session's filters, the query path's cache and the view.
KeskError OpenFind(FindPass& pass) {
    if (GetCacheForSession(BrowseRequestView::SessionIdOf(pass.request), BROWSE_OP_FIND, pass.session, false) < 0 ||
        pass.session == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    pass.filters = &pass.session->getVersionFilter();
    const auto dbInfo = BrowseRequestView::DbInfoOf(pass.request);
    pass.viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    int thresholdValue = kDefaultSortingThreshold;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_FIND_RESULTS_SORTING_THRESHOLD, "", thresholdValue);
    // Compared unsigned: a negative threshold never counts a result as large.
    pass.threshold = static_cast<uint64_t>(static_cast<int64_t>(thresholdValue));
    pass.logger.DebugLvl(2, pass.caller, "Launching find for view [%s] component [%s]", pass.viewId.c_str(),
                         componentId.c_str());

    const int pathRet = pass.session->GetQPathCache(BrowseRequestView::FirstPathOf(pass.request), pass.state.queryText,
                                                    pass.state.filterKey, pass.pathCache, true);
    if (pathRet != 0 || pass.pathCache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get query path cache, ret [%d]", pathRet);
    }
    KeskError err = pass.app.OpenFsView(pass.viewId, componentId, pass.view);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The requester's access rule and the temporary folder of the sort caches. REQUIRES: the find's
// snapshot is taken.
KeskError PrepareFind(FindPass& pass) {
    pass.access = std::make_unique<RequesterAccess>(
        AclChecker(pass.logger, pass.app.getAppType(), pass.app.getDelimiter()), pass.request);
    const std::string clientName =
        pass.request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    KeskError err =
        IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, pass.tempDir, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    pass.associatedItems =
        BrowseRequestView::OptionOf(pass.request, databrowse::BrowseOptions::kAssociatedItems) != 0;
    // Past this many rows the scan reads them again rather than hold them all in memory; by
    // default a result that large is sorted bucket by bucket, not walked whole.
    pass.evaluatedRows.SetLimit(kDefaultSortingThreshold);
    return KeskError();
}

// Evaluates the query while the query path has found nothing yet. answered: the find is answered
// already (nothing matched, or the browsed folder is reached through a browse-view link).
KeskError EvaluateFind(FindPass& pass, bool& answered) {
    answered = false;
    ResultSet& filtered = pass.pathCache->GetFilteredResults();
    if (!filtered.Empty()) return KeskError();
    VersionFilters_t& filters = *pass.filters;
    QueryResultProcessors_t& processors = pass.state.queryResultProcessors;
    QueryResult queryResult(&filtered);
    QueryOptions options;
    options.keptRows = &pass.evaluatedRows;
    // A count of the matches beside the page (as a browse asks) reads nothing more of a row.
    uint64_t aggregateColumns = 0;
    bool aggregatesReadKept = true;
    for (const AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
        aggregatesReadKept = aggregatesReadKept && AggregateReadsKeptColumns(aggregate, aggregateColumns);
    }
    const bool pageOnly = processors.dataProcessor.IsInitialized() && aggregatesReadKept &&
                          !processors.topBottomProcessor.IsEnabled() && !pass.associatedItems &&
                          !RequesterAccess::ChecksAnything(filters);
    const KeptForWalk kept = KeptForWalkOf(processors.dataProcessor.GetSortFields(), pageOnly, aggregateColumns);
    options.keptColumns = kept.columns;
    options.keptNames = kept.names;
    const auto jobSelection = pass.request.get(BrowseRequest::kAdvancedConfig)
                                  .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                                  .get(databrowse::BrowseAdvancedSettings::kJobSelection);
    if (jobSelection.has(databrowse::BrowseJobSelection::kInstallationId)) {
        options.orbinNumber = static_cast<uint32_t>(jobSelection.get(databrowse::BrowseJobSelection::kInstallationId));
    }
    if (pass.request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_BROWSE && !pass.access->AdmitsBrowsedFolder(pass.view, filters)) {
        pass.logger.DebugLvl(1, pass.caller, "The path does not have the valid ACL permission.");
    } else {
        KeskError err = pass.app.ParseAndEvaluateQuery(pass.view, pass.state.queryText, queryResult, options);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (pass.app.getAppType() == kTableObjectAppType) {
        pass.app.FilterByMetadata(pass.view, processors.filterCriteriaValues, queryResult);
    }

    if (filtered.Empty()) {
        answered = true;
        if (pass.app.IsLinkView(pass.viewId) && !queryResult.GetMissingPaths().empty()) {
            pass.logger.DebugLvl(1, pass.caller, "Probably looking for BrowseViewLinks as the viewId is [%s]",
                                 pass.viewId.c_str());
            std::set<std::string> missing = queryResult.GetMissingPaths();
            return pass.app.CheckAndResolveBrowseViewLinks(missing, pass.request, pass.handler, pass.view,
                                                           pass.session, nullptr);
        }
        pass.logger.DebugLvl(2, pass.caller, "Filtered Results is Empty");
        std::unique_ptr<FSAppResponseFormatter> formatter =
            GetResponseFormatter(pass.app.getDelimiter(), pass.request, filters);
        for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
            (void)aggregate.SendResult(pass.handler, formatter.get());  // an empty answer has no page to spoil
        }
        return KeskError();
    }
    if (filtered.Size() > pass.threshold) {
        KeskError err = pass.app.TryReduceFilteredResultSet(pass.view, pass.request, filtered, filters);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// The sorted result set of the query path for the request's sort: reused, or made in the form
// the find needs (partial for a bucket sort, whole otherwise). existed: it was there, of that form.
struct SortedSet {
    std::string uniqueId;
    ResultSetCache* sorted = nullptr;
    bool existed = false;
};

KeskError SortedSetOf(FindPass& pass, bool bucketSort, SortedSet& set) {
    browse_info_t& state = pass.state;
    const CacheType kind = bucketSort ? CACHE_TYPE_PARTIAL : CACHE_TYPE_WHOLE;
    const int cacheRet =
        pass.pathCache->GetCache(state.filteredBrowseFields, state.sortOrder, kind, set.uniqueId, true);
    set.sorted = pass.pathCache->FindCache(set.uniqueId);
    // A set of the other form (the threshold changed between pages) is made again in this one: a
    // whole set never serves as a partial one, nor the other way round.
    if (set.sorted != nullptr && (set.sorted->AsPartial() != nullptr) != bucketSort) {
        const int made = pass.pathCache->CreateCache(state.filteredBrowseFields, set.uniqueId, kind, state.sortOrder);
        set.sorted = made == 1 ? pass.pathCache->FindCache(set.uniqueId) : nullptr;
        if (set.sorted == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to make sorted result set [%s], ret [%d]",
                                           set.uniqueId.c_str(), made);
        }
    } else if (set.sorted == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get sorted result set [%s], ret [%d]",
                                       set.uniqueId.c_str(), cacheRet);
    }
    set.existed = cacheRet == 0 && set.sorted->GetCacheType() == kind;
    return KeskError();
}

// A page of a set sorted before, or of one a bucket sort grows to the page's end (made anew when
// it did not exist). answered: the page was sent from the set; false for a whole set to be made
// by the scan.
KeskError AnswerFromSortedSet(FindPass& pass, bool bucketSort, SortedSet& set, FSAppResponseFormatter* formatter,
                              bool& answered) {
    browse_info_t& state = pass.state;
    VersionFilters_t& filters = *pass.filters;
    QueryResultProcessors_t& processors = state.queryResultProcessors;
    ResultSet& filtered = pass.pathCache->GetFilteredResults();
    const uint64_t pageEnd = state.pagingStart + state.requestedCount;
    answered = true;
    if (set.existed && !set.sorted->Empty() && !pass.associatedItems && (!bucketSort || pageEnd <= set.sorted->Size())) {
        const uint64_t total = bucketSort ? filtered.Size() : set.sorted->Size();
        return pass.app.SendPageResults(pass.view, &set.sorted->GetResults(), total, pass.request, formatter,
                                        pass.handler, pass.pathCache, filters);
    }
    const bool grows = set.existed && !set.sorted->Empty() && !pass.associatedItems;
    if (!grows && !bucketSort) {
        answered = false;
        return KeskError();
    }
    PartialResultSetCache* partial = set.sorted->AsPartial();
    if (!grows) {
        partial->GetNversionFilter().Initialize(static_cast<uint32_t>(pass.view->GetNumNodes()),
                                                state.perItemVersions);
    }
    KeskError err = pass.app.BucketSort(pass.request, pass.view, state, filtered, partial, filters,
                                        processors.filterCriteriaValues, processors.dataProcessor.GetWhereClause(),
                                        pass.tempDir, formatter);
    if (err.IsError()) return err.Push(IDX_HERE);
    return pass.app.SendPageResults(pass.view, &set.sorted->GetResults(), filtered.Size(), pass.request, formatter,
                                    pass.handler, pass.pathCache, filters);
}

// Whether the find's page is sorted by name alone, in a whole set the scan makes: its admitted
// versions are then put in order by NameOrder, not through the data query's sort cache, which
// would build a key of every version's name where the page needs only its own places in order.
bool OrdersByNameAlone(const FindPass& pass) {
    const browse_info_t& state = pass.state;
    const DataQueryResultProcessor& data = state.queryResultProcessors.dataProcessor;
    return UsesNameOrderForNamePages() && data.IsInitialized() &&
           data.GetSortFields() == std::vector<databrowse::FilteredBrowseField>{databrowse::FBF_NAME} &&
           !pass.associatedItems;
}

// Hands one admitted version to the query's processors, or (asked for associated items) to the
// associated items' check. byName, when given, takes the version in the data processor's place.
KeskError ProcessMatch(FindPass& pass, VersionTableCursor& version, FSAppResponseFormatter* formatter,
                       NameOrder* byName) {
    QueryResultProcessors_t& processors = pass.state.queryResultProcessors;
    const uint64_t id = version.GetVersionId();
    if (pass.associatedItems) {
        return pass.app.CheckAndAddAssociatedItems(pass.view, version, formatter, pass.handler, &processors,
                                                   pass.request, *pass.filters);
    }
    KeskError err;
    if (byName != nullptr) {
        std::string spare;
        std::string_view name;
        if (pass.view->GetName(version.GetNameId(), spare, name).IsError()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to fetch record for  name Id [%u]",
                                           version.GetNameId());
        }
        // A name read from its row went into spare; one the view keeps is viewed where it lies.
        const bool kept = (version.GetNameId() & kNameIdOfNode) != 0 && name.data() != spare.data();
        byName->Add(id, name, kept);
    } else {
        err = processors.dataProcessor.ProcessQueryResult(pass.view, version, id, formatter, pass.handler);
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    if (processors.topBottomProcessor.IsEnabled()) {
        err = processors.topBottomProcessor.ProcessQueryResult(pass.view, version, id, formatter, pass.handler);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
        err = aggregate.ProcessQueryResult(pass.view, version, id, formatter, pass.handler);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// The scan of every match, newest first with one place per node (or as many as asked), each
// admitted version handed to the processors (byName, when given, in the data processor's place);
// the kept sorted set is then filled.
KeskError ScanMatches(FindPass& pass, SortedSet& set, FSAppResponseFormatter* formatter, NameOrder* byName) {
    browse_info_t& state = pass.state;
    VersionFilters_t& filters = *pass.filters;
    QueryResultProcessors_t& processors = state.queryResultProcessors;
    ResultSet& filtered = pass.pathCache->GetFilteredResults();
    if (byName != nullptr) {
        byName->Reserve(filtered.Size());
    } else {
        // Without a sort cache the ids are kept unsorted.
        (void)processors.dataProcessor.InitializeCache(set.uniqueId, pass.tempDir, set.sorted, filtered.Size());
    }
    NVersionFilter perNode(static_cast<uint32_t>(pass.view->GetNumNodes()), state.perItemVersions);
    VersionTableIterator iterator;
    iterator.SetForceFullScan(state.forceFullScan);
    // Newest first, so that the place a node has goes to its newest version.
    iterator.SetNewestFirst(true);
    iterator.UseKeptRows(&pass.evaluatedRows);
    filters.skipFakeVersions = pass.operation != BROWSE_OP_BROWSE;
    filters.skipPseudoVersions = filters.skipFakeVersions;
    const auto advanced = pass.request.get(BrowseRequest::kAdvancedConfig);
    if (advanced.has(databrowse::BrowseAdvancedConfig::kKeepPseudo) &&
        advanced.get(databrowse::BrowseAdvancedConfig::kKeepPseudo) != 0) {
        filters.skipPseudoVersions = false;
    }
    pass.logger.DebugLvl(6, pass.caller, " Skipping fake version set to [%s] for optype [%d]",
                         filters.skipFakeVersions ? "true" : "false", static_cast<int>(pass.operation));

    AppVersionRules rules(pass.app);
    // No criteria admit every version.
    auto* criteria = processors.filterCriteriaValues.empty() ? nullptr : &processors.filterCriteriaValues;
    NewestVersionStages stages(rules, filters, perNode, criteria, pass.access.get());
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, QuitRule::kRowsBetweenLooks, QuitRule::AlsoAfter::kEachMatchingRow));
    WithinMatched withinScan(filtered, perNode);
    const bool onlyFailedInRange =
        BrowseRequestView::OptionOf(pass.request, databrowse::BrowseOptions::kFailedLocations) != 0;
    VersionWalk walk(pass.logger, {&quit, &stages.onePlace, &stages.valid, state.forceFullScan ? &withinScan : nullptr,
                                   &stages.matches, &stages.takePlace, &stages.qualified});
    KeskError err = walk.Walk(pass.view, iterator, &filtered, [&](VersionTableCursor& version) {
        if (onlyFailedInRange && (version.GetIdxFlags() & VersionFlags::kIdxFailedInRange) == 0) return KeskError();
        return ProcessMatch(pass, version, formatter, byName);
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    if (byName != nullptr) {
        byName->FillSet(set.sorted->GetResults(), processors.dataProcessor.GetPageEnd(), pass.view);
        pass.logger.DebugLvl(0, pass.caller, "Data query returned [%llu] results",
                             static_cast<unsigned long long>(set.sorted->GetResults().Size()));
    }
    // The session keeps the matches for its later requests, which most often only count them.
    filtered.Compact();
    return KeskError();
}

// Sends what the processors gathered: the page, the top/bottom items, then every aggregate (each
// sent whatever the one before answered; the first failure is returned).
// byNameFilled: the set was filled in name order (ScanMatches), not by the data processor.
KeskError SendFindResults(FindPass& pass, SortedSet& set, FSAppResponseFormatter* formatter, bool byNameFilled) {
    QueryResultProcessors_t& processors = pass.state.queryResultProcessors;
    KeskError err = byNameFilled ? KeskError() : processors.dataProcessor.FinalizeResults();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.dataProcessor.SendPageResults(pass.view, *pass.filters, &set.sorted->GetResults(), pass.handler,
                                                   formatter, pass.request);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.topBottomProcessor.SendResult(pass.view, pass.handler, formatter, pass.pathCache);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeskError firstAggregateFailure;
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
        KeepFirst(firstAggregateFailure, aggregate.SendResult(pass.handler, formatter));
    }
    if (firstAggregateFailure.IsError()) return firstAggregateFailure.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::Find(browse_info_t& state, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                         BROWSE_REQ_OPTYPE operation) {
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    FindPass pass(*this, m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), state, request, handler, operation);
    KeskError err = OpenFind(pass);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A find over a large index reads most of the file once; set before the snapshot, undone after.
    IndexOnePassReads onePass(pass.view->GetStoreShared(), pass.view->GetNumNodes() >= kOnePassReadNodes);
    // Every read of the find on one snapshot of the index: one read lock for all its statements.
    IndexReadSnapshot snapshot(pass.view->GetStoreShared());
    err = PrepareFind(pass);
    if (err.IsError()) return err.Push(IDX_HERE);

    bool answered = false;
    err = EvaluateFind(pass, answered);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (answered) return KeskError();

    const bool bucketSort = !state.skipBucketSort && DoBucketSort(state.filteredBrowseFields) &&
                            pass.pathCache->GetFilteredResults().Size() > pass.threshold;
    SortedSet set;
    err = SortedSetOf(pass, bucketSort, set);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, *pass.filters);
    err = AnswerFromSortedSet(pass, bucketSort, set, formatter.get(), answered);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (answered) return KeskError();

    std::optional<NameOrder> byName;
    if (OrdersByNameAlone(pass)) byName.emplace(state.queryResultProcessors.dataProcessor.GetOrder());
    err = ScanMatches(pass, set, formatter.get(), byName ? &*byName : nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = SendFindResults(pass, set, formatter.get(), byName.has_value());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
