// The path translations: the sync paths of a view's synchronised items, and the long paths of
// versions stored under shortened names. Each evaluates the browse state's query (the exact restore
// form of the request's paths) on the requested view and answers at most one version per node.
#include <memory>

#include "qualify/AclChecks.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "results/BrowseInfo.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

// What both translations start from: the session's filters, the view, the evaluated query.
struct Translation {
    VersionFilters_t* filters = nullptr;
    FSView* view = nullptr;
    ResultSet result;
    std::unique_ptr<FSAppResponseFormatter> formatter;
    NVersionFilter oneVersionPerNode;
    std::unique_ptr<RequesterAccess> access;
};

KeskError StartTranslation(IdxFSApp& app, EvDebug& logger, browse_info_t& state,
                                  databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation,
                                  Translation& translation) {
    const std::string& sessionId = request.get(databrowse::BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    SessionCache* cache = nullptr;
    if (GetCacheForSession(sessionId, operation, cache, false) < 0 || cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    translation.filters = &cache->getVersionFilter();
    const auto dbInfo = BrowseRequestView::TargetOf(request)
                            .get(databrowse::IndexTarget::kIndexDbInfo)
                            .get(databrowse::IndexDBInfo::kDatabaseInfo);
    const std::string& viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string& componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    logger.DebugLvl(2, logger.CallerName(__PRETTY_FUNCTION__), "Launching find for view [%s] component [%s]",
                    viewId.c_str(), componentId.c_str());
    KeskError err = app.OpenFsView(viewId, componentId, translation.view);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = app.ParseAndEvaluateQuery(translation.view, state.queryText, translation.result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    translation.formatter = GetResponseFormatter(app.getDelimiter(), request, *translation.filters);
    translation.oneVersionPerNode.Initialize(static_cast<uint32_t>(translation.view->GetNumNodes()), 1);
    translation.access =
        std::make_unique<RequesterAccess>(AclChecker(logger, app.getAppType(), app.getDelimiter()), request);
    return KeskError();
}


}  // namespace

KeskError IdxFSApp::TranslateBrowseViewPaths(browse_info_t& state, databrowse::BrowseRequest& request,
                                             BrowseResponseHandler* handler, BROWSE_REQ_OPTYPE /*operation*/) {
    Translation translation;
    KeskError err = StartTranslation(*this, m_logger, state, request, BROWSE_OP_TRANSLATE_VIEW_PATHS, translation);
    if (err.IsError()) return err.Push(IDX_HERE);
    VersionTable* versions = translation.view->GetVersionTable();
    databrowse::SyncEncodedPaths paths;
    // No translation looks at the quit flag: it answers one request's few paths.
    AppVersionRules rules(*this);
    NewestVersionStages stages(rules, *translation.filters, translation.oneVersionPerNode, nullptr,
                               translation.access.get());
    VersionWalk walk(m_logger, {&stages.onePlace, &stages.valid, &stages.takePlace, &stages.qualified});
    const auto visit = [&](VersionTableCursor& version) {
        return translation.formatter->GenerateEncodedSyncPaths(translation.view, version, paths);
    };
    // Down the ids: the first valid version met decides for its node, qualified or not.
    for (auto at = translation.result.rbegin(); at != translation.result.rend(); ++at) {
        VersionTableCursor* version = versions->SearchByVersionId(*at, kCompareExact);
        if (!version->IsOK()) continue;  // gone from the table since the evaluation
        err = walk.Offer(translation.view, *version, visit);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (paths.get(databrowse::SyncEncodedPaths::kPaths).empty()) return KeskError();
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    return handler->HandleTranslatePathResult(paths);
}

KeskError IdxFSApp::TranslateLongPaths(browse_info_t& state, databrowse::BrowseRequest& request,
                                       BrowseResponseHandler* handler, BROWSE_REQ_OPTYPE /*operation*/) {
    Translation translation;
    KeskError err = StartTranslation(*this, m_logger, state, request, BROWSE_OP_TRANSLATE_LONG_PATHS, translation);
    if (err.IsError()) return err.Push(IDX_HERE);
    AppVersionRules rules(*this);
    NewestVersionStages stages(rules, *translation.filters, translation.oneVersionPerNode, nullptr,
                               translation.access.get());
    // A version that may not be shown leaves its node to an older one: it is qualified before it
    // takes the place.
    VersionWalk walk(m_logger, {&stages.onePlace, &stages.valid, &stages.qualified, &stages.takePlace});
    const auto visit = [&](VersionTableCursor& admitted) {
        if ((admitted.GetFlags() & VersionFlags::kLongPath) == 0) return KeskError();
        databrowse::BrowseData item;
        KeskError formed = translation.formatter->FormRespItemForTranslateLongPaths(translation.view, admitted, item);
        if (formed.IsError()) return formed.Push(IDX_HERE);
        if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
        return handler->HandleTranslateLongPathResult(item);
    };
    // In the table's order, oldest first.
    VersionTableIterator iterator;
    for (VersionTableCursor* version = iterator.First(&translation.result, translation.view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        // Once a translation met a row, the session's later requests leave fake versions out.
        translation.filters->skipFakeVersions = true;
        err = walk.Offer(translation.view, *version, visit);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
