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
#include <memory>
#include <set>
#include <string>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "qualify/AclChecks.h"
#include "core/BrowseInfo.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/MessageClasses.h"
#include "foldersize/TreeMapRollUp.h"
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

// Puts the cursor on the first version of a folder, newest first, that the filters hold valid;
// false when there is none.
bool FirstValidVersionOf(IdxFSApp& app, FSView* view, uint32_t node, VersionFilters_t& filters,
                         VersionTableCursor& version) {
    view->GetVersionTable()->Search(version, VersionTable::kByNodeOrderBy, {node, UINT64_MAX}, kCompareNextDown);
    for (; version.IsOK() && version.GetNodeId() == node; ++version) {
        if (app.IsValidVersion(view, version, filters)) return true;
    }
    return false;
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
    ResultSet& results = session->GetEvalResults();

    if (!session->IsFilteredBrowse() && !session->IsFilteredBrowseWithSizeComputation()) {
        // Folder sizes cost a walk over every matching item and the folders above them: computed
        // when forced, asked for, or when the matches are few beside the whole view.
        const uint64_t threshold =
            static_cast<uint64_t>(static_cast<double>(view->GetVersionTable()->GetRecordCount()) * 0.1);
        int forceSizes = 0;
        (void)Utils::ConfigLoader().GetProperty(CONFIGID_FILTERED_BROWSE_FORCE_COMPUTE_SIZE, "", forceSizes);
        const uint64_t matches = results.Size();
        if (forceSizes > 0 || matches < threshold ||
            BrowseRequestView::OptionOf(request, databrowse::BrowseOptions::kFiltered) != 0) {
            m_logger.DebugLvl(2, caller, "Run time size computation will be done for filtered results of size %llu",
                              static_cast<unsigned long long>(matches));
            err = FilteredBrowseWithSizeComputation(state, request, handler);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
        m_logger.DebugLvl(2, caller, "Run time size computation will be skipped for filtered results of size %llu",
                          static_cast<unsigned long long>(matches));
        std::set<uint64_t> parents;
        err = view->FindMatchingParents(results, parents);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = view->PopulateParentToChildDirNodesMap(parents, session->GetParentTochildNodesMap());
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (session->IsFilteredBrowseWithSizeComputation()) {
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
    const uint32_t folderNode = view->DirectoryExists(folder);
    if (folderNode == 0) {
        const bool tolerateMissing = BrowseRequestView::TargetOf(request)
                                         .get(databrowse::IndexTarget::kFlags)
                                         .get(databrowse::RequestMode::kFanOutPart) != 0;
        if (!tolerateMissing) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find directory [%s] in the directory table",
                                           folder.c_str());
        }
        m_logger.DebugLvl(2, caller, "Can't find directory [%s] in the directory table", folder.c_str());
        return KeskError();
    }
    const auto& childFolders = session->GetParentTochildNodesMap();
    const auto entry = childFolders.find(folderNode);
    if (entry == childFolders.end()) {
        err = AnswerFolderOutsideResults(*this, m_logger, caller, view, folderNode, folder, request, handler, session);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    std::string tempDir;
    err = TempDirOf(request, tempDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);
    QueryResultProcessors_t& processors = state.queryResultProcessors;
    // Without a sort cache the ids stay unsorted.
    (void)processors.dataProcessor.InitializeCache(levelCache.uniqueId, tempDir, levelCache.sorted);
    NVersionFilter perNode(static_cast<uint32_t>(view->GetNumNodes()), 1);

    // Child folders first, in the map's order: each with its newest valid version, shown when it
    // qualifies; the criteria are for the matching items, not for the folders leading to them.
    ResultSet level;
    std::unique_ptr<VersionTableCursor> childVersion = view->GetVersionTable()->NewCursor();
    for (const uint32_t child : entry->second) {
        if (!FirstValidVersionOf(*this, view, child, filters, *childVersion)) continue;
        level.Add(childVersion->GetVersionId());
        perNode.AddVersion(child);
        if (!IsVersionQualified(view, *childVersion, filters, access)) continue;
        err = HandToProcessors(processors, view, *childVersion, formatter.get(), handler, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    // Then the level's own matching items. A failed search leaves the level to its child folders.
    const std::string levelPath = folder == "\\" ? std::string("\\\\") : folder;
    std::string levelQuery = "l_parent:\"" + Utils::EscapePath(levelPath, toEscapeItems) + "\"";
    ResultSet items;
    if (ParseAndEvaluateQuery(view, levelQuery, items, QueryOptions()).IsSuccess()) {
        items.Intersect(results);
        level.Union(items);
    }
    if (level.Empty()) {
        // Nothing of the level leads to a match: the folder's content is listed as it is.
        state.queryText = ParentQuery(folder);
        err = Find(state, request, handler, BROWSE_OP_FILTERED_BROWSE);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    IndexingJobInfo* job = GetJobInfoObject();
    VersionTableIterator iterator;
    // Newest first, so that the one place a node has goes to its newest version.
    iterator.SetNewestFirst(true);
    for (VersionTableCursor* version = iterator.First(&level, view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        const unsigned long long id = version->GetVersionId();
        const uint32_t node = version->GetNodeId();
        if (!perNode.CanAddVersion(node) || !IsValidVersion(view, *version, filters)) {
            m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping  Version [%llu]", id);
            continue;
        }
        if (!PassesQueryFilters(*version, state.criteriaValues)) continue;
        perNode.AddVersion(node);
        if (!IsVersionQualified(view, *version, filters, access)) continue;
        err = HandToProcessors(processors, view, *version, formatter.get(), handler, job);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    err = SendLevel(processors, view, filters, levelCache, formatter.get(), handler, request);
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
        m_logger.DebugLvl(2, caller, "Doing runtime size calculation of filtered data");
        // Each matching item is booked into its folder: listed there, and its size (a file's) counted.
        NVersionFilter perNode(static_cast<uint32_t>(view->GetNumNodes()), 1);
        std::vector<uint32_t> matchingFolders;  // ascending: the tree's ids are
        VersionTableIterator iterator;
        iterator.SetNewestFirst(true);
        for (VersionTableCursor* version = iterator.First(&session->GetEvalResults(), view->GetVersionTable());
             version != nullptr && version->IsOK(); version = iterator.Next()) {
            const uint32_t node = version->GetNodeId();
            if (!perNode.CanAddVersion(node) || !IsValidVersion(view, *version, filters)) {
                m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping  Version [%llu]",
                                  static_cast<unsigned long long>(version->GetVersionId()));
                continue;
            }
            if (!PassesQueryFilters(*version, state.criteriaValues)) continue;
            perNode.AddVersion(node);
            if (!IsVersionQualified(view, *version, filters, access)) continue;
            if (version->GetParentId() == 0) continue;  // the root: no level lists it
            TreeNode* parent = tree.CheckAdd(version->GetParentId());
            if (parent->cache.resultSet == nullptr) parent->cache.resultSet = new ResultSet();
            // A matching folder is listed in its parent, but only the files below it count.
            if ((version->GetFlags() & VersionFlags::kFolder) == 0) parent->cache.ownSize += version->GetAppSize();
            parent->cache.resultSet->Add(version->GetVersionId());
        }
        for (const auto& [id, node] : tree.GetTree()) matchingFolders.push_back(id);
        m_logger.DebugLvl(2, caller, "Leaf nodes belong to [%llu] parent folders",
                          static_cast<unsigned long long>(tree.size()));
        // Up to the root, adding each folder's size to every folder above it. The build is not
        // stopped halfway: a partial tree would stay the session's.
        TreeMapRollUp rollUp(tree, this, view, filters, nullptr, m_logger);
        err = PropagateFolderSizes(rollUp, matchingFolders);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Every folder linked below another is listed in it.
        for (const auto& [id, node] : tree.GetTree()) {
            if (node->parent == nullptr) continue;
            TreeNodeCache& above = node->parent->cache;
            if (above.resultSet == nullptr) above.resultSet = new ResultSet();
            above.resultSet->Add(rollUp.LookedUpVersion(id));
        }
        m_logger.DebugLvl(2, caller, "Browse view after root walkup contains [%llu] parent folders",
                          static_cast<unsigned long long>(tree.size()));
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
    if (node->cache.resultSet == nullptr || node->cache.resultSet->Empty()) {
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
    (void)processors.dataProcessor.InitializeCache(levelCache.uniqueId, tempDir, levelCache.sorted);
    for (AggrQueryResultProcessor& aggregate : processors.aggrProcessors) aggregate.SetDirectoryMap(&tree);
    NVersionFilter perNode(static_cast<uint32_t>(view->GetNumNodes()), 1);

    // The versions were tested when the tree was built.
    IndexingJobInfo* job = GetJobInfoObject();
    VersionTableIterator iterator;
    iterator.SetNewestFirst(true);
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
