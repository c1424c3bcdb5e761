// Browse-view links: the entries of a link view ("SmartContent") stand for content of the same
// index's "default" view, a subtree (a path link) or the answer of a stored where clause (a query
// link). A request on the link view that meets paths the view does not hold is answered by one
// internal find on the default view, its paths and queries rewritten from the links, whose items
// come back under the link paths (BrowseViewLinkResolverCallBack).
#include <memory>
#include <string>

#include "base/IdxUtils.h"
#include "browse/BrowseViewLinkResolverCallBack.h"
#include "core/BrowseViewLinks.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IndexDirManager.h"
#include "idxclient/IdxSrvClient.h"
#include "indexdb/FSView.h"
#include "messages/BrowseEnums.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/MessageClasses.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::Query;

constexpr int32_t kPathLink = 1;
constexpr int32_t kQueryLink = 2;
constexpr const char* kDefaultView = "default";
constexpr const char* kLinkSessionSuffix = "_browseViewLink";
constexpr int64_t kAllAtOnce = 2147483647;
constexpr int64_t kNameField = 0;
constexpr int64_t kMatchOperator = 5;

// The last query of the given kind in the request, or null.
const KeskMessageBase* LastQueryOfKind(const BrowseRequest& request, int64_t kind) {
    const KeskMessageBase* last = nullptr;
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(Query::kKind) == kind) last = &query.message();
    }
    return last;
}

// The request a resolution sends: the requester's turned to the default view of the same index,
// under a session of its own, asking for whole pages, its paths and link fields unset.
BrowseRequest ResolutionRequest(const BrowseRequest& request) {
    BrowseRequest resolution = request;
    resolution.clear(BrowseRequest::kPaths);
    auto advanced = resolution.edit(BrowseRequest::kAdvancedConfig);
    advanced.set(databrowse::BrowseAdvancedConfig::kView, kDefaultView);
    advanced.edit(databrowse::BrowseAdvancedConfig::kViews).clear();
    auto options = resolution.edit(BrowseRequest::kOptions);
    options.set(databrowse::BrowseOptions::kOption14, 0);
    auto target = resolution.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    target.edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 0);
    target.set(databrowse::IndexTarget::kLinkSource, "");
    target.set(databrowse::IndexTarget::kLinkOrigin, "");
    for (Query::Ref query : resolution.edit(BrowseRequest::kQueries)) {
        if (query.get(Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
        auto paging = query.edit(Query::kDataParam).edit(databrowse::DataParam::kPaging);
        if (paging.get(databrowse::BrowsePaging::kCount) == 0) paging.set(databrowse::BrowsePaging::kCount, kAllAtOnce);
    }
    // A session of its own, so that the resolution never shares the requester's session cache.
    const std::string sessionId =
        request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid) + kLinkSessionSuffix;
    resolution.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId);
    target.set(databrowse::IndexTarget::kWorkerId, sessionId);
    options.set(databrowse::BrowseOptions::kServerInitiated, 1);
    return resolution;
}

// Fills the resolution's paths from the request's, each rewritten through the link that stands for
// it; a query link asks its own query over the whole default view instead. restoring: a restore
// processor takes the items, and aggregates are not asked for.
void RetargetPathsAndQueries(IdxFSApp& app, const BrowseRequest& request, const browseViewTargetMap_t& targets,
                             bool restoring, BrowseRequest& resolution) {
    const char delimiter = app.getDelimiter();
    const KeskMessageBase* dataQuery = LastQueryOfKind(request, databrowse::QUERY_KIND_DATA);
    const KeskMessageBase* aggregateQuery = LastQueryOfKind(request, databrowse::QUERY_KIND_AGGREGATE);
    std::set<std::string> resolvedPaths;
    bool queriesReplaced = false;
    for (auto browsePath : request.get(BrowseRequest::kPaths)) {
        const std::string path = Utils::FixPath(browsePath.get(databrowse::BrowsePath::kPath), delimiter);
        // A versions path selects versions of the path beside it: nothing to resolve.
        if (isVersionsPath(path, nullptr)) continue;
        bool matched = false;
        for (const auto& [linkPath, link] : targets) {
            if (!stringBeginMatches(linkPath, path, app.getIsCaseSensitive(), delimiter)) continue;
            if (link.linkKind == kPathLink) {
                // The first path link in key order stands for the path.
                resolvedPaths.insert(ReplaceLeadingPath(path, linkPath, link.whereClause, delimiter));
                matched = true;
                break;
            }
            if (link.linkKind != kQueryLink) continue;
            matched = true;
            if (!queriesReplaced) {
                // Query links ask their own queries over the whole default view.
                queriesReplaced = true;
                resolution.clear(BrowseRequest::kQueries);
                resolvedPaths.insert(delimiter == '/' ? "/**/*" : "\\**\\*");
                resolution.set(BrowseRequest::kOpType, databrowse::BROWSE_OPCODE_FIND);
            }
            Query query;
            (void)app.HandleQueryViewLink(link, query);  // always succeeds
            auto queries = resolution.edit(BrowseRequest::kQueries);
            if (aggregateQuery != nullptr && !restoring) {
                auto aggregate = queries.add(query);
                const Query::CRef remembered(*aggregateQuery);
                aggregate.set(Query::kKind, databrowse::QUERY_KIND_AGGREGATE);
                aggregate.set(Query::kQueryId, remembered.get(Query::kQueryId));
                aggregate.set(Query::kAggregateParam, remembered.get(Query::kAggregateParam));
            }
            if (dataQuery != nullptr) query.set(Query::kDataParam, Query::CRef(*dataQuery).get(Query::kDataParam));
            queries.add(query);
        }
        if (!matched) resolvedPaths.insert(path);
    }
    auto paths = resolution.edit(BrowseRequest::kPaths);
    for (const std::string& path : resolvedPaths) paths.add().set(databrowse::BrowsePath::kPath, path);
}

}  // namespace

KeskError IdxFSApp::CheckAndResolveBrowseViewLinks(std::set<std::string>& paths, BrowseRequest& request,
                                                   BrowseResponseHandler* handler, FSView* view,
                                                   SessionCache* sessionCache,
                                                   RestoreResultProcessor* restoreProcessor) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    browseViewTargetMap_t targets;
    KeskError err = FetchBrowseViewLinkTargets(view, paths, getDelimiter(), targets);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (targets.empty()) {
        m_logger.DebugLvl(1, caller, "No BrowseViewLinks found");
        return KeskError();
    }
    for (const auto& [linkPath, target] : targets) {
        m_logger.DebugLvl(1, caller, "Resolve BrowseViewLink Target Path [%s]", linkPath.c_str());
    }
    return HandleBrowseViewLinks(targets, paths, request, handler, view, sessionCache, restoreProcessor);
}

KeskError IdxFSApp::HandleBrowseViewLinks(std::map<std::string, browseViewTarget_t> targets, std::set<std::string>&,
                                          BrowseRequest& request, BrowseResponseHandler* handler, FSView*,
                                          SessionCache* sessionCache, RestoreResultProcessor* restoreProcessor) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const char delimiter = getDelimiter();
    BrowseRequest resolution = ResolutionRequest(request);
    RetargetPathsAndQueries(*this, request, targets, restoreProcessor != nullptr, resolution);

    auto target = resolution.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    auto indexDb = target.edit(databrowse::IndexTarget::kIndexDbInfo);
    auto database = indexDb.edit(databrowse::IndexDBInfo::kDatabaseInfo);
    database.set(databrowse::DatabaseInfo::kView, "");
    database.set(databrowse::DatabaseInfo::kComponent, "");
    const std::string joinedName = Utils::FormBackupSetAndDbName(indexDb.get(databrowse::IndexDBInfo::kBackupSet),
                                                                 database.get(databrowse::DatabaseInfo::kDb));
    const std::string server = target.get(databrowse::IndexTarget::kIndexServer);

    BrowseViewLinkResolverCallBack callback(handler, GetJobInfoObject(), targets, restoreProcessor, delimiter);
    const auto links = static_cast<unsigned long long>(targets.size());
    if (sessionCache == nullptr) {
        IdxSrvClient client;
        KeskError err = client.Initialize(server, joinedName, IndexDirManager::kIndexEngineType);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_logger.DebugLvl(1, caller, "Launching Browse Request to resolve [%llu] BrowseViewLinks", links);
        return client.FindInternal(resolution, callback);
    }
    // The session keeps its resolver client for every later resolution of the session.
    IdxSrvClient* client = sessionCache->InitializeBrowseViewLinkResolverClient(server, joinedName);
    if (client == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to Initialize Live BrowseViewLinkResolverClient");
    }
    m_logger.DebugLvl(1, caller, "Launching Browse Request to resolve [%llu] BrowseViewLinks ", links);
    return client->FindInternal(resolution, callback);
}

KeskError IdxFSApp::HandleQueryViewLink(const browseViewTarget_t& target, Query& query) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(1, caller, "Got where clause [%s]", target.whereClause.c_str());
    databrowse::WhereClause where;
    const int parsed = where.unserialize(target.whereClause);
    if (parsed != 0) {
        // What was read of it still narrows the query.
        m_logger.DebugLvl(-1, caller, "Failed to unserialze where clause [%s], with error [%d]",
                          target.whereClause.c_str(), parsed);
    }
    query.set(Query::kQueryId, target.queryId);
    query.set(Query::kKind, databrowse::QUERY_KIND_DATA);
    auto criteria = query.edit(Query::kCriteria);
    for (auto criterion : where.get(databrowse::WhereClause::kCriteria)) criteria.add(criterion);
    if (!target.filters.empty()) {
        std::string joined;
        for (auto name = target.filters.begin(); name != target.filters.end(); ++name) {
            if (name != target.filters.begin()) joined += " OR ";
            joined += *name;
        }
        m_logger.DebugLvl(1, caller, "Found filter name for iPhoto [%s]", joined.c_str());
        auto filter = criteria.add();
        filter.set(databrowse::Criteria::kJoinMode, 0);
        auto value = filter.edit(databrowse::Criteria::kValue);
        value.set(databrowse::FilteredBrowseCriteriaValue::kField, kNameField);
        value.set(databrowse::FilteredBrowseCriteriaValue::kDataOperator, kMatchOperator);
        value.edit(databrowse::FilteredBrowseCriteriaValue::kValues).push_back(joined);
    }
    return KeskError();
}

}  // namespace I2
