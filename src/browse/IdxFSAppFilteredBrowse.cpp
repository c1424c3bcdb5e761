// Filtered browse: one folder level of a view, showing only what leads to the items that match the
// request's filter. The matching items anywhere in the view are evaluated once per browse session
// and kept in the session's filtered-browse cache with the folder structure that leads to them;
// each request then answers one level and one page from it.
//
// A session works in one of two modes, chosen by its first request that finds no structure yet:
// plain mode keeps a map from each folder to its child folders that lead to matches; folder-size
// mode keeps a tree whose nodes carry the summed size of the matching items below each folder and
// the versions to show on each level. The mode is the session's for as long as its structure is
// non-empty.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "qualify/AclChecks.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/MessageClasses.h"
#include "foldersize/TreeMapRollUp.h"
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

constexpr int kSkipLineLevel = 7;

// Opens the request's view and finds the session's filtered-browse cache: 1001 when the session
// has none, or one of another kind (made by an earlier request of another operation).
KeskError OpenViewAndCache(IdxFSApp& app, EvDebug& logger, const char* caller, const BrowseRequest& request,
                           FSView*& view, FilteredBrowseSessionCache*& cache) {
    const auto dbInfo = BrowseRequestView::DbInfoOf(request);
    const std::string viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    logger.DebugLvl(2, caller, "Launching find for view [%s] component [%s]", viewId.c_str(), componentId.c_str());
    KeskError err = app.OpenFsView(viewId, componentId, view);
    if (err.IsError()) return err.Push(IDX_HERE);
    SessionCache* session = nullptr;
    if (GetCacheForSession(BrowseRequestView::SessionIdOf(request), BROWSE_OP_FILTERED_BROWSE, session, false) < 0 ||
        session == nullptr || session->GetKind() != SessionCache::kFilteredBrowse) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    cache = static_cast<FilteredBrowseSessionCache*>(session);
    return KeskError();
}

// The sorted result set of one level: the query-path cache of (folder, query, filters) and in it
// the set of the request's sort, both made when missing. existed: the set was there before.
struct LevelCache {
    QPathCache* pathCache = nullptr;
    std::string uniqueId;
    ResultSetCache* sorted = nullptr;
    bool existed = false;
};

// 22, naming the lookup's result, when either cannot be had (the session's lock not taken in time).
KeskError LevelCacheOf(SessionCache* session, const std::string& folder, const browse_info_t& state,
                       LevelCache& level) {
    const int pathRet = session->GetQPathCache(folder, state.queryText, state.filterKey, level.pathCache, true);
    if (pathRet != 0 || level.pathCache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get query path cache, ret [%d]", pathRet);
    }
    std::vector<databrowse::FilteredBrowseField> fields = state.filteredBrowseFields;
    const int cacheRet = level.pathCache->GetCache(fields, state.sortOrder, CACHE_TYPE_WHOLE, level.uniqueId, true);
    level.sorted = level.pathCache->FindCache(level.uniqueId);
    if ((cacheRet != 0 && cacheRet != 1) || level.sorted == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get sorted result set [%s], ret [%d]",
                                       level.uniqueId.c_str(), cacheRet);
    }
    level.existed = cacheRet == 0;
    return KeskError();
}

// A later page of a level answered before for the same sort comes from the level's sorted set;
// answered is false when the level has not been answered yet. tree: the session's folder sizes
// (null in plain mode).
KeskError AnswerFromLevelCache(IdxFSApp& app, FSView* view, BrowseRequest& request, BrowseResponseHandler* handler,
                               VersionFilters_t& filters, LevelCache& level, TreeMap* tree, bool& answered) {
    ResultSet& kept = level.sorted->GetResults();
    answered = level.existed && !kept.Empty();
    if (!answered) return KeskError();
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(app.getDelimiter(), request, filters);
    if (tree != nullptr) formatter->SetDirectoryMap(tree);
    KeskError err = app.SendPageResults(view, &kept, kept.Size(), request, formatter.get(), handler, level.pathCache,
                                        filters);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The temporary folder of the client's sort caches.
KeskError TempDirOf(const BrowseRequest& request, std::string& tempDir) {
    const std::string clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    KeskError err =
        IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempDir, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The query that lists a folder's content through Find: its path in quotes, escaped as every path
// placed in a query is, so that a name holding a quote or the escape character is still found.
std::string ParentQuery(const std::string& folder) {
    return "parent:\"" + Utils::EscapePath(folder, toEscapeItems) + "\"";
}

// Hands one version to the request's processors: the data processor, the top/bottom processor and
// every aggregate processor, in this order; then, when a job is given, asks it whether to quit.
KeskError HandToProcessors(QueryResultProcessors_t& processors, FSView* view, VersionTableCursor& version,
                           FSAppResponseFormatter* formatter, BrowseResponseHandler* handler, IndexingJobInfo* job) {
    const uint64_t id = version.GetVersionId();
    KeskError err = processors.dataProcessor.ProcessQueryResult(view, version, id, formatter, handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.topBottomProcessor.ProcessQueryResult(view, version, id, formatter, handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
        err = aggregate.ProcessQueryResult(view, version, id, formatter, handler);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (job != nullptr && job->ShouldQuitJob()) {
        return IndexingJobInfo::QuitError(IDX_HERE);
    }
    return KeskError();
}

// Sends what the processors gathered for the level: the page, the top/bottom items, then every
// aggregate (each sent whatever the one before answered; the first failure is returned).
KeskError SendLevel(QueryResultProcessors_t& processors, FSView* view, VersionFilters_t& filters, LevelCache& level,
                    FSAppResponseFormatter* formatter, BrowseResponseHandler* handler, BrowseRequest& request) {
    KeskError err = processors.dataProcessor.FinalizeResults();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.dataProcessor.SendPageResults(view, filters, &level.sorted->GetResults(), handler, formatter,
                                                   request);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = processors.topBottomProcessor.SendResult(view, handler, formatter, level.pathCache);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeskError first;
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) {
        KeskError sent = aggregate.SendResult(handler, formatter);
        if (first.IsSuccess() && sent.IsError()) first = sent;
    }
    if (first.IsError()) return first.Push(IDX_HERE);
    return KeskError();
}

// The walk of one level's versions: the session's filters, the requester's access rule, and the
// level's places, one version per node, shared by its child folders and its own matching items.
struct LevelWalk {
    LevelWalk(IdxFSApp& walkApp, EvDebug& walkLogger, FSView* levelView, VersionFilters_t& levelFilters,
              RequesterAccess& requester)
        : app(walkApp),
          logger(walkLogger),
          view(levelView),
          filters(levelFilters),
          access(requester),
          perNode(static_cast<uint32_t>(levelView->GetNumNodes()), 1) {}

    IdxFSApp& app;
    EvDebug& logger;
    FSView* view;
    VersionFilters_t& filters;
    RequesterAccess& access;
    NVersionFilter perNode;
};

// Each child folder that leads to a match, in the map's order, with its newest valid version,
// which joins level and is handed to the processors when it qualifies. The criteria are for the
// matching items, not for the folders leading to them.
KeskError WalkChildFolders(LevelWalk& walk, const std::vector<uint32_t>& children, ResultSet& level,
                           QueryResultProcessors_t& processors, FSAppResponseFormatter* formatter,
                           BrowseResponseHandler* handler) {
    AppVersionRules rules(walk.app);
    NewestVersionStages stages(rules, walk.filters, walk.perNode, nullptr, &walk.access);
    VersionWalk childWalk(walk.logger,
                          {&stages.onePlace, &stages.valid, &stages.takePlace, &stages.qualified});
    const auto visit = [&](VersionTableCursor& version) {
        return HandToProcessors(processors, walk.view, version, formatter, handler, nullptr);
    };
    VersionTable* versions = walk.view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> childVersion = versions->NewCursor();
    for (const uint32_t child : children) {
        versions->Search(*childVersion, VersionTable::kByNodeOrderBy, {child, UINT64_MAX}, kCompareNextDown);
        for (; childVersion->IsOK() && childVersion->GetNodeId() == child; ++*childVersion) {
            KeskError err = childWalk.Offer(walk.view, *childVersion, visit);
            if (err.IsError()) return err.Push(IDX_HERE);
            // Its first valid version took the folder's place, qualified or not.
            if (!walk.perNode.CanAddVersion(child)) {
                level.Add(childVersion->GetVersionId());
                break;
            }
        }
    }
    return KeskError();
}

// The level's versions, newest first with the places the child folders left, each that passes
// the criteria and qualifies handed to the processors; the job's quit flag is asked after each.
// The versions come from the folder's children as their search kept them (children, with its rows
// in kept), passing over those not in level: reading the rows again, one lookup each, cost most
// of a level. A child folder's version is passed over either way, its node's place being taken.
KeskError WalkLevel(LevelWalk& walk, ResultSet& level, ResultSet& children, const CTreeRowStore& kept,
                    std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria,
                    QueryResultProcessors_t& processors, FSAppResponseFormatter* formatter,
                    BrowseResponseHandler* handler) {
    AppVersionRules rules(walk.app);
    NewestVersionStages stages(rules, walk.filters, walk.perNode, &criteria, &walk.access);
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, 0, QuitRule::AlsoAfter::kEachVisitedRow));
    VersionWalk levelWalk(walk.logger, {&stages.onePlace, &stages.valid, &stages.matches, &stages.takePlace,
                                        &stages.qualified, &quit});
    VersionTableIterator iterator;
    // Newest first, so that the one place a node has goes to its newest version.
    iterator.SetNewestFirst(true);
    iterator.UseKeptRows(&kept);
    const auto visit = [&](VersionTableCursor& version) {
        return HandToProcessors(processors, walk.view, version, formatter, handler, nullptr);
    };
    for (VersionTableCursor* version = iterator.First(&children, walk.view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        if (!level.IsPresent(version->GetVersionId())) continue;
        KeskError err = levelWalk.Offer(walk.view, *version, visit);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Evaluates the session's matching items once: empty results are evaluated again by the next
// request. evaluated: the session has matching items.
KeskError EvaluateSessionResults(IdxFSApp& app, EvDebug& logger, const char* caller, FSView* view,
                                 browse_info_t& state, FilteredBrowseSessionCache& cache, bool& evaluated) {
    ResultSet& results = cache.GetEvalResults();
    evaluated = !results.Empty();
    if (evaluated) return KeskError();
    KeskError err = app.ParseAndEvaluateQuery(view, state.queryText, results, QueryOptions());
    if (err.IsError()) {
        results.Clear();  // what a failed search found must not pass for the session's results
        return err.Push(IDX_HERE);
    }
    if (results.Empty()) {
        logger.DebugLvl(2, caller, "Filtered Results is Empty");
        return KeskError();
    }
    logger.DebugLvl(2, caller, "Filtered Results found [%llu] leaf nodes",
                    static_cast<unsigned long long>(results.Size()));
    evaluated = true;
    return KeskError();
}

// A level whose folder has no place in the session's structure shows nothing; in a link view the
// folder may be reached through a browse-view link instead.
KeskError AnswerFolderOutsideResults(IdxFSApp& app, EvDebug& logger, const char* caller, FSView* view,
                                     uint32_t node, const std::string& folder, BrowseRequest& request,
                                     BrowseResponseHandler* handler, SessionCache* session) {
    logger.DebugLvl(2, caller, "Can't find nodeId [%d] path [%s] in filtered folders", static_cast<int>(node),
                    folder.c_str());
    std::string viewId = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kView);
    if (!app.IsLinkView(viewId)) return KeskError();
    logger.DebugLvl(1, caller, "Probably looking for BrowseViewLinks as the viewId is [%s]", viewId.c_str());
    std::set<std::string> paths{folder};
    KeskError err = app.CheckAndResolveBrowseViewLinks(paths, request, handler, view, session, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Whether the session works in folder-size mode. A session without a structure yet chooses: folder
// sizes cost a walk over every matching item and the folders above them, so they are computed when
// forced, asked for, or when the matches are few beside the whole view; otherwise the map from each
// folder to its child folders that lead to matches is made here.
KeskError ChooseSessionMode(EvDebug& logger, const char* caller, FSView* view, const BrowseRequest& request,
                            FilteredBrowseSessionCache& session, bool& sizeMode) {
    sizeMode = session.IsFilteredBrowseWithSizeComputation();
    if (session.IsFilteredBrowse() || sizeMode) return KeskError();
    ResultSet& results = session.GetEvalResults();
    const uint64_t threshold =
        static_cast<uint64_t>(static_cast<double>(view->GetVersionTable()->GetRecordCount()) * 0.1);
    int forceSizes = 0;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_FILTERED_BROWSE_FORCE_COMPUTE_SIZE, "", forceSizes);
    const uint64_t matches = results.Size();
    if (forceSizes > 0 || matches < threshold ||
        BrowseRequestView::OptionOf(request, databrowse::BrowseOptions::kFiltered) != 0) {
        logger.DebugLvl(2, caller, "Run time size computation will be done for filtered results of size %llu",
                        static_cast<unsigned long long>(matches));
        sizeMode = true;
        return KeskError();
    }
    logger.DebugLvl(2, caller, "Run time size computation will be skipped for filtered results of size %llu",
                    static_cast<unsigned long long>(matches));
    std::set<uint64_t> parents;
    KeskError err = view->FindMatchingParents(results, parents);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = view->PopulateParentToChildDirNodesMap(parents, session.GetParentTochildNodesMap());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The node of a level's folder; 0 when the directory table has none, with 1001 unless the request
// is a part of a fan-out, where another index may hold the folder.
KeskError FolderNodeOf(EvDebug& logger, const char* caller, FSView* view, const BrowseRequest& request,
                       const std::string& folder, uint32_t& folderNode) {
    folderNode = view->DirectoryExists(folder);
    if (folderNode != 0) return KeskError();
    const bool tolerateMissing = BrowseRequestView::TargetOf(request)
                                     .get(databrowse::IndexTarget::kFlags)
                                     .get(databrowse::RequestMode::kFanOutPart) != 0;
    if (!tolerateMissing) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find directory [%s] in the directory table",
                                       folder.c_str());
    }
    logger.DebugLvl(2, caller, "Can't find directory [%s] in the directory table", folder.c_str());
    return KeskError();
}

// Past this many children of a level their rows are read again rather than all held in memory.
constexpr size_t kMostKeptChildRows = 100000;

// The columns the walk of a level reads of every version, a bit each, where it only makes a page
// sorted by name (no aggregate, top/bottom item or per-version access check reads further
// columns): its own tests (the places, validity, qualification) and the name's. With other
// processors or sort fields, every column. A kept child row is still read whole from the table
// when a column it lacks is asked for.
uint64_t ColumnsKeptForLevel(const QueryResultProcessors_t& processors, const VersionFilters_t& filters) {
    const auto& sortFields = processors.dataProcessor.GetSortFields();
    const bool byNameOnly = !sortFields.empty() && std::all_of(sortFields.begin(), sortFields.end(), [](auto field) {
        return field == databrowse::FBF_NAME || field == databrowse::FBF_EXTENSION;
    });
    if (!byNameOnly || !processors.dataProcessor.IsInitialized() || !processors.aggrProcessors.empty() ||
        processors.topBottomProcessor.IsEnabled() || RequesterAccess::ChecksAnything(filters)) {
        return ~uint64_t{0};
    }
    uint64_t columns = 0;
    for (const int column : {VersionTableCursor::kId, VersionTableCursor::kNode, VersionTableCursor::kParent,
                             VersionTableCursor::kNameId, VersionTableCursor::kAfile, VersionTableCursor::kFlags,
                             VersionTableCursor::kIdxFlags, VersionTableCursor::kOrderBy,
                             VersionTableCursor::kDeathImage}) {
        columns |= uint64_t{1} << column;
    }
    return columns;
}

// The level's own matching items: the folder's children that are among the session's matches,
// added to level. children receives every child version, and kept their rows (columns of them) as
// the search read them. A failed search leaves the level to its child folders.
void AddLevelMatches(IdxFSApp& app, FSView* view, const std::string& folder, ResultSet& results, ResultSet& level,
                     ResultSet& children, CTreeRowStore& kept, uint64_t columns) {
    const std::string levelPath = folder == "\\" ? std::string("\\\\") : folder;
    std::string levelQuery = "l_parent:\"" + Utils::EscapePath(levelPath, toEscapeItems) + "\"";
    QueryOptions options;
    options.keptRows = &kept;
    options.keptColumns = columns;
    kept.SetLimit(kMostKeptChildRows);
    if (app.ParseAndEvaluateQuery(view, levelQuery, children, options).IsError()) {
        children.Clear();
        kept.Clear();
        return;
    }
    ResultSet items(children);
    items.Intersect(results);
    level.Union(items);
}

// Books each matching item, newest version first with one place per node, into its folder of the
// session's tree (listed there, and a file's size counted), then rolls the sizes up to the root and
// lists every folder linked below another in it. The build is not stopped halfway: a partial tree
// would stay the session's.
KeskError BuildFolderSizeTree(IdxFSApp& app, EvDebug& logger, const char* caller, FSView* view,
                              VersionFilters_t& filters, RequesterAccess& access,
                              std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria,
                              FilteredBrowseSessionCache& session) {
    logger.DebugLvl(2, caller, "Doing runtime size calculation of filtered data");
    TreeMap& tree = session.GetTreeMap();
    NVersionFilter perNode(static_cast<uint32_t>(view->GetNumNodes()), 1);
    AppVersionRules rules(app);
    NewestVersionStages stages(rules, filters, perNode, &criteria, &access);
    VersionWalk walk(logger, {&stages.onePlace, &stages.valid, &stages.matches, &stages.takePlace, &stages.qualified});
    VersionTableIterator iterator;
    iterator.SetNewestFirst(true);
    KeskError err = walk.Walk(view, iterator, &session.GetEvalResults(), [&](VersionTableCursor& version) {
        if (version.GetParentId() == 0) return KeskError();  // the root: no level lists it
        TreeNode* parent = tree.CheckAdd(version.GetParentId());
        if (parent->cache.resultSet == nullptr) parent->cache.resultSet = new ResultSet();
        // A matching folder is listed in its parent, but only the files below it count.
        if ((version.GetFlags() & VersionFlags::kFolder) == 0) parent->cache.ownSize += version.GetAppSize();
        // With its order-by, so that the level's walk newest first need not read the row for it.
        parent->cache.resultSet->AddVersion(version.GetVersionId(), version.GetOrderBy());
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    std::vector<uint32_t> matchingFolders;  // ascending: the tree's ids are
    for (const auto& [id, node] : tree.GetTree()) matchingFolders.push_back(id);
    logger.DebugLvl(2, caller, "Leaf nodes belong to [%llu] parent folders",
                    static_cast<unsigned long long>(tree.size()));
    // Up to the root, adding each folder's size to every folder above it.
    VersionValidity linkValid(rules, filters);
    TreeMapRollUp rollUp(tree, linkValid.AsCallable(), view, nullptr, logger);
    err = PropagateFolderSizes(rollUp, matchingFolders);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Every folder linked below another is listed in it, when the requester may see it: the walk
    // up took each folder's version for its size alone, unqualified. A hidden folder's size still
    // counts above it, being that of matching items the requester may see; the folder above gets
    // its (maybe empty) list either way, so that its level shows nothing rather than all it holds.
    std::unique_ptr<VersionTableCursor> folderVersion = view->GetVersionTable()->NewCursor();
    for (const auto& [id, node] : tree.GetTree()) {
        if (node->parent == nullptr) continue;
        TreeNodeCache& above = node->parent->cache;
        if (above.resultSet == nullptr) above.resultSet = new ResultSet();
        const uint64_t versionId = rollUp.LookedUpVersion(id);
        view->GetVersionTable()->Search(*folderVersion, VersionTable::kById, {versionId}, kCompareExact);
        if (!folderVersion->IsOK() || !app.IsVersionQualified(view, *folderVersion, filters, access)) continue;
        above.resultSet->AddVersion(versionId, rollUp.LookedUpOrderBy(id));
    }
    logger.DebugLvl(2, caller, "Browse view after root walkup contains [%llu] parent folders",
                    static_cast<unsigned long long>(tree.size()));
    return KeskError();
}

// A level of plain mode: its child folders that lead to matches, then its own matching items, or
// (when neither has a version) the folder's content as it is, listed through Find.
KeskError AnswerLevelLeadingToMatches(IdxFSApp& app, EvDebug& logger, FSView* view, browse_info_t& state,
                                      BrowseRequest& request, BrowseResponseHandler* handler,
                                      FilteredBrowseSessionCache& session, VersionFilters_t& filters,
                                      RequesterAccess& access, const std::string& folder,
                                      const std::vector<uint32_t>& childFolders, LevelCache& levelCache) {
    std::string tempDir;
    KeskError err = TempDirOf(request, tempDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(app.getDelimiter(), request, filters);
    QueryResultProcessors_t& processors = state.queryResultProcessors;
    ResultSet level;
    ResultSet children;
    CTreeRowStore kept;
    AddLevelMatches(app, view, folder, session.GetEvalResults(), level, children, kept,
                    ColumnsKeptForLevel(processors, filters));
    // Without a sort cache the ids stay unsorted.
    (void)processors.dataProcessor.InitializeCache(levelCache.uniqueId, tempDir, levelCache.sorted,
                                                   childFolders.size() + level.Size());

    LevelWalk walk(app, logger, view, filters, access);
    err = WalkChildFolders(walk, childFolders, level, processors, formatter.get(), handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (level.Empty()) {
        // Nothing of the level leads to a match: the folder's content is listed as it is.
        state.queryText = ParentQuery(folder);
        err = app.Find(state, request, handler, BROWSE_OP_FILTERED_BROWSE);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    err = WalkLevel(walk, level, children, kept, state.criteriaValues, processors, formatter.get(), handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = SendLevel(processors, view, filters, levelCache, formatter.get(), handler, request);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::FilteredBrowse(browse_info_t& state, databrowse::BrowseRequest& request,
                                   BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    // ---- set-up ----
    FSView* view = nullptr;
    FilteredBrowseSessionCache* session = nullptr;
    KeskError err = OpenViewAndCache(*this, m_logger, caller, request, view, session);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Every read of the request on one snapshot of the index: one read lock for all its statements,
    // where each would otherwise take and drop its own.
    IndexReadSnapshot snapshot(view->GetStoreShared());
    VersionFilters_t& filters = session->getVersionFilter();
    const std::string folder = Utils::FixPath(BrowseRequestView::FirstPathOf(request), getDelimiter());

    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    if (!access.AdmitsBrowsedFolder(view, filters)) {
        m_logger.DebugLvl(1, caller, "The path does not have the valid ACL permission.");
        return KeskError();
    }

    // ---- the session's matching items and its mode ----
    bool evaluated = false;
    err = EvaluateSessionResults(*this, m_logger, caller, view, state, *session, evaluated);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!evaluated) return KeskError();
    bool sizeMode = false;
    err = ChooseSessionMode(m_logger, caller, view, request, *session, sizeMode);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (sizeMode) {
        err = FilteredBrowseWithSizeComputation(state, request, handler);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    // ---- plain mode: a later page of a level answered before ----
    LevelCache levelCache;
    err = LevelCacheOf(session, folder, state, levelCache);
    if (err.IsError()) return err.Push(IDX_HERE);
    bool answered = false;
    err = AnswerFromLevelCache(*this, view, request, handler, filters, levelCache, nullptr, answered);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (answered) return KeskError();

    // ---- plain mode: the level computed ----
    uint32_t folderNode = 0;
    err = FolderNodeOf(m_logger, caller, view, request, folder, folderNode);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (folderNode == 0) return KeskError();
    const auto& childFolders = session->GetParentTochildNodesMap();
    const auto entry = childFolders.find(folderNode);
    if (entry == childFolders.end()) {
        err = AnswerFolderOutsideResults(*this, m_logger, caller, view, folderNode, folder, request, handler, session);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    err = AnswerLevelLeadingToMatches(*this, m_logger, view, state, request, handler, *session, filters, access,
                                      folder, entry->second, levelCache);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::FilteredBrowseWithSizeComputation(browse_info_t& state, databrowse::BrowseRequest& request,
                                                      BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    // ---- set-up ----
    FSView* view = nullptr;
    FilteredBrowseSessionCache* session = nullptr;
    KeskError err = OpenViewAndCache(*this, m_logger, caller, request, view, session);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Every read of the request on one snapshot of the index: one read lock for all its statements,
    // where each would otherwise take and drop its own.
    IndexReadSnapshot snapshot(view->GetStoreShared());
    VersionFilters_t& filters = session->getVersionFilter();
    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    if (!access.AdmitsBrowsedFolder(view, filters)) {
        m_logger.DebugLvl(1, caller, "The path does not have the valid ACL permission.");
        return KeskError();
    }
    bool evaluated = false;
    err = EvaluateSessionResults(*this, m_logger, caller, view, state, *session, evaluated);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!evaluated) return KeskError();
    TreeMap& tree = session->GetTreeMap();

    // ---- the folder-size tree, once per session ----
    if (tree.size() == 0) {
        err = BuildFolderSizeTree(*this, m_logger, caller, view, filters, access, state.criteriaValues, *session);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    // ---- a later page of a level answered before ----
    const std::string folder = Utils::FixPath(BrowseRequestView::FirstPathOf(request), getDelimiter());
    LevelCache levelCache;
    err = LevelCacheOf(session, folder, state, levelCache);
    if (err.IsError()) return err.Push(IDX_HERE);
    bool answered = false;
    err = AnswerFromLevelCache(*this, view, request, handler, filters, levelCache, &tree, answered);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (answered) return KeskError();

    // ---- the level, from the folder's node ----
    const uint32_t folderNode = view->DirectoryExists(folder);
    if (folderNode == 0) {
        m_logger.DebugLvl(2, caller, "Can't find directory [%s] in the directory table", folder.c_str());
        return KeskError();
    }
    TreeNode* node = tree.Get(folderNode);
    if (node == nullptr) {
        err = AnswerFolderOutsideResults(*this, m_logger, caller, view, folderNode, folder, request, handler, session);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    // A folder the tree lists nothing for; one whose list is empty holds only what the requester
    // may not see, and answers an empty level.
    if (node->cache.resultSet == nullptr) {
        state.queryText = ParentQuery(folder);
        err = Find(state, request, handler, BROWSE_OP_FILTERED_BROWSE);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    QueryResultProcessors_t& processors = state.queryResultProcessors;
    processors.topBottomProcessor.SetDirectoryMap(&tree);
    std::string tempDir;
    err = TempDirOf(request, tempDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);
    // Before any version is handed over, so that sort keys, aggregates and top/bottom values take
    // the same folder sizes as the items sent.
    formatter->SetDirectoryMap(&tree);
    // Without a sort cache the ids stay unsorted.
    (void)processors.dataProcessor.InitializeCache(levelCache.uniqueId, tempDir, levelCache.sorted,
                                                   node->cache.resultSet->Size());
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) aggregate.SetDirectoryMap(&tree);
    NVersionFilter perNode(static_cast<uint32_t>(view->GetNumNodes()), 1);

    // The versions were tested when the tree was built: the walk reads no more of them than the
    // place of their node and what the processors read.
    IndexingJobInfo* job = GetJobInfoObject();
    VersionTableIterator iterator;
    iterator.SetNewestFirst(true);
    iterator.ReadOnlyColumnMask(ColumnsKeptForLevel(processors, filters));
    for (VersionTableCursor* version = iterator.First(node->cache.resultSet, view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        if (!perNode.AddVersion(version->GetNodeId())) {
            m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping  Version [%llu] from cached Version Ids",
                              static_cast<unsigned long long>(version->GetVersionId()));
            continue;
        }
        err = HandToProcessors(processors, view, *version, formatter.get(), handler, job);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    err = SendLevel(processors, view, filters, levelCache, formatter.get(), handler, request);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
