// The fan-outs of a live-update transaction: one pool worker per view and component. An erase
// worker is a browse of its own component (the browse dispatch runs the live-update operation for
// the erase's operation codes), answering through a LiveUpdateResponseHandler; a tag or extent
// worker runs the application's DoLiveUpdate.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "base/KeskCRC32.h"
#include "base/ScopeExit.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/BrowseRoad.h"
#include "core/BrowseViewLinks.h"
#include "core/CoreRecords.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "indexdb/FSView.h"
#include "framework/BrowseJobInfo.h"
#include "framework/BrowseSession.h"
#include "maintenance/LiveUpdateFanOut.h"
#include "maintenance/LiveUpdateRequestHandler.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using Indexing::IdxLiveUpdateReq;

// The folder every smart-content path lies in, after its leading delimiter.
constexpr const char* kSmartContentFolder = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
constexpr const char* kSmartContentView = "SmartContent";
constexpr const char* kDefaultView = "default";

auto EditDbInfo(BrowseRequest& request) {
    return request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(databrowse::IndexTarget::kIndexDbInfo)
        .edit(databrowse::IndexDBInfo::kDatabaseInfo);
}

KeskError Unsupported(const FXCodeLocation& where, const char* text) {
    return FXErrorUtil::ErrorErrNo(where, 150, "%s", text);
}

// The paths of browse rewritten through the links of the smart-content view of the database,
// which the paths in smartPaths lie under (the request's paths as normalised, in order, are
// paths). A smart-content path is replaced by the target of the path link it meets, or asks the
// queries of the query links it meets over the whole view; the other paths stay as they are. Any
// smart-content path that no link serves, or a query link that gives no query, refuses the whole
// erase: a part of it would be left undone, or the whole view erased. Nothing is changed then.
KeskError RewriteSmartContentPaths(IdxCTreeApp* application, const std::string& dbGroup,
                                   const std::vector<std::string>& paths, const std::set<std::string>& smartPaths,
                                   BrowseRequest& browse) {
    auto* app = dynamic_cast<IdxFSApp*>(application);
    if (app == nullptr) return Unsupported(IDX_HERE, "Live Update called on an unsupported app type");
    const std::string dbName = BrowseRequestView::DbInfoOf(browse).get(databrowse::DatabaseInfo::kDb);
    if (app->OpenDb(db_params_t(dbGroup, dbName), DBMODE_READ).IsError()) {
        return Unsupported(IDX_HERE, "Live Update failed as unable to open db");
    }
    ScopeExit closeDb([app] { (void)app->CloseDb(); });
    FSView* view = nullptr;
    (void)app->OpenFsView(kSmartContentView, kDefaultView, view);
    if (view == nullptr) {
        return Unsupported(IDX_HERE, "Live Update failed as there is no smart view and path has smart content in it");
    }
    ScopeExit closeView([app] { (void)app->CloseDbView(kSmartContentView, kDefaultView); });
    browseViewTargetMap_t targets;
    if (FetchBrowseViewLinkTargets(view, smartPaths, view->GetDelimiter(), targets).IsError()) {
        return Unsupported(IDX_HERE, "Live Update failed as unable to fetch view links information");
    }

    const char delimiter = app->getDelimiter();
    const bool caseSensitive = app->getIsCaseSensitive();
    std::set<std::string> newPaths;
    std::vector<databrowse::Query> queries;
    for (const std::string& path : paths) {
        if (smartPaths.count(path) == 0) {
            newPaths.insert(path);
            continue;
        }
        bool matched = false;
        for (const auto& [linkPath, target] : targets) {
            // A link meets the path when one is the other or lies below it, a whole name at a time:
            // "/a/Docs" never reaches the link "/a/Docs2".
            if (!stringBeginMatches(linkPath, path, caseSensitive, delimiter)) continue;
            bool linkBelowPath = false;
            (void)Utils::IsRelevantMountPath(path, linkPath, delimiter, caseSensitive, linkBelowPath);
            if (target.linkKind == kPathLinkKind) {
                newPaths.insert(ReplaceLeadingPath(path, linkPath, target.whereClause, delimiter));
                matched = true;
                // A path above several links reaches each of them; one at or below a link, that
                // link alone.
                if (!linkBelowPath) break;
                continue;
            }
            if (target.linkKind != kQueryLinkKind) continue;
            databrowse::Query query;
            databrowse::WhereClause where;
            const bool made = app->HandleQueryViewLink(target, query).IsSuccess() &&
                              where.unserialize(target.whereClause) == 0 &&
                              query.get(databrowse::Query::kCriteria).size() != 0;
            if (!made) {
                // Asked over the whole view, a query without its criteria would erase every item.
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 150,
                                               "Live Update failed as the query link [%s] gives no query",
                                               linkPath.c_str());
            }
            queries.push_back(query);
            matched = true;
        }
        if (!matched) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 150,
                                           "Live Update failed as no BrowseViewLink serves the smart content path [%s]",
                                           path.c_str());
        }
    }
    if (!queries.empty()) {
        // The query links ask their own queries over the whole view, in place of the request's.
        browse.clear(BrowseRequest::kQueries);
        newPaths.insert(delimiter == '/' ? "/**/*" : "\\**\\*");
        auto kept = browse.edit(BrowseRequest::kQueries);
        for (const databrowse::Query& query : queries) kept.add(query);
    }
    browse.clear(BrowseRequest::kPaths);
    auto rewritten = browse.edit(BrowseRequest::kPaths);
    for (const std::string& path : newPaths) rewritten.add().set(databrowse::BrowsePath::kPath, path);
    return KeskError();
}

}  // namespace

std::vector<std::string> EraseViewsOf(const databrowse::BrowseRequest& request) {
    const std::string view = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kView);
    if (!view.empty()) return {view};
    const auto names = request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kViews);
    if (names.size() == 0) return {kDefaultView};
    std::vector<std::string> views;
    for (const std::string& name : names) {
        if (name != kSmartContentView) views.push_back(name);
    }
    return views;
}

bool IsSmartContentPath(const std::string& path) {
    return path.size() >= 39 && path.compare(1, 38, kSmartContentFolder) == 0;
}

KeskError LiveUpdateRequestHandler::ProcessEraseReq(IdxCTreeApp* application, Indexing::IdxLiveUpdateReq* request,
                                                    BrowseJobInfo* jobInformation, bool& launched) {
    launched = false;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    BrowseRequest browse(request->get(IdxLiveUpdateReq::kBrowseRequest));
    const std::string dbGroup = request->get(IdxLiveUpdateReq::kGroup);
    const int64_t transactionId = request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    // The erase runs on the request's own database and application, whatever the browse request
    // left unsaid.
    auto indexDb = browse.edit(BrowseRequest::kTarget)
                       .edit(databrowse::IndexTargetInfo::kIndexTarget)
                       .edit(databrowse::IndexTarget::kIndexDbInfo);
    if (std::string(indexDb.get(databrowse::IndexDBInfo::kBackupSet)).empty()) {
        indexDb.set(databrowse::IndexDBInfo::kBackupSet, dbGroup);
    }
    auto target = browse.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    if (target.get(databrowse::IndexTarget::kApplicationType) == 0) {
        target.set(databrowse::IndexTarget::kApplicationType, request->get(IdxLiveUpdateReq::kAppType));
    }
    const std::vector<std::string> viewNames = EraseViewsOf(browse);

    std::vector<std::string> reported;
    std::set<std::string> smartPaths;
    for (auto path : browse.get(BrowseRequest::kPaths)) {
        const std::string fixed = Utils::FixPath(path.get(databrowse::BrowsePath::kPath), application->getDelimiter());
        m_logger.DebugLvl(3, caller, "Checking path [%s]", fixed.c_str());
        reported.push_back(fixed);
        if (IsSmartContentPath(fixed)) smartPaths.insert(fixed);
    }
    if (!smartPaths.empty()) {
        m_logger.DebugLvl(3, caller, "Found smart content path in the live update request");
        KeskError err = RewriteSmartContentPaths(application, dbGroup, reported, smartPaths, browse);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    const std::string backupSet = indexDb.get(databrowse::IndexDBInfo::kBackupSet);
    databrowse::DatabaseInfo dbInfo(BrowseRequestView::DbInfoOf(browse));
    std::vector<Indexing::DbView> records;
    for (const std::string& name : viewNames) {
        dbInfo.set(databrowse::DatabaseInfo::kView, name);
        std::vector<Indexing::DbView> found;
        KeskError err = application->GetViewInfo(backupSet, dbInfo, found, browse);
        if (err.IsError()) {
            m_logger.DebugLvl(3, caller, "View [%s] does not exist in db [%s]", name.c_str(),
                              std::string(dbInfo.get(databrowse::DatabaseInfo::kDb)).c_str());
            continue;
        }
        records.insert(records.end(), found.begin(), found.end());
    }
    if (BrowseRequestView::IsLiveUpdateCode(browse.get(BrowseRequest::kOpType))) {
        m_logger.DebugLvl(3, caller, "Following path will be erased from Index");
        for (size_t at = 0; at < reported.size(); ++at) {
            m_logger.DebugLvl(3, caller, "[%d] : [%s]", static_cast<int>(at + 1), reported[at].c_str());
        }
    }

    const std::string dbName = dbInfo.get(databrowse::DatabaseInfo::kDb);
    std::vector<std::unique_ptr<BrowseReqStaticParam_t>> params;
    for (const Indexing::DbView& view : records) {
        const std::string viewName = view.get(Indexing::DbView::kViewId);
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            auto param = std::make_unique<BrowseReqStaticParam_t>();
            param->request = browse;
            auto workerDb = EditDbInfo(param->request);
            workerDb.set(databrowse::DatabaseInfo::kView, viewName);
            workerDb.set(databrowse::DatabaseInfo::kComponent, componentId);
            param->request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kServerInitiated, 1);
            const std::string key = LiveUpdateKeyText(dbGroup, dbName, viewName, componentId, transactionId);
            m_logger.DebugLvl(3, caller, "Launching live update request on view [%s] component [%s]", viewName.c_str(),
                              componentId.c_str());
            BrowseSession noSession;
            param->SetResponseHandler(std::make_unique<LiveUpdateResponseHandler>(this, noSession, key, key));
            param->jobInfo = jobInformation;
            param->laneKey = static_cast<uint32_t>(KeskCRC32::LaneKey(key));
            param->request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, key);
            params.push_back(std::move(param));
        }
    }
    SetOutstanding(static_cast<int32_t>(params.size()));
    if (params.empty()) return KeskError();
    launched = true;
    // Each worker answers the transaction, and the last one may end it: nothing of this object is
    // read once the last worker is queued.
    for (std::unique_ptr<BrowseReqStaticParam_t>& param : params) {
        BrowseReqStaticParam_t* worker = param.release();
        KeskError queued = QueueOrRunOnDbPool(true, worker->laneKey, &IdxCTreeApp::StartBrowseComponent, worker);
        // A worker the pool refuses ends at once as a failed one, so that the count completes.
        if (queued.IsError()) EndBrowseComponent(worker, queued);
    }
    return KeskError();
}

namespace {

// Queues the tag or extent workers of a transaction that set its count to their number. A worker
// the pool refuses answers as failed at once. REQUIRES: params is not empty; the transaction may be
// gone when this returns.
void QueueUpdateWorkers(std::vector<std::unique_ptr<LiveUpdateParam_t>>& params) {
    for (std::unique_ptr<LiveUpdateParam_t>& param : params) {
        LiveUpdateParam_t* worker = param.release();
        KeskError queued = QueueOrRunOnDbPool(true, worker->laneKey, &IdxCTreeApp::StartUpdateComponent, worker);
        if (queued.IsSuccess()) continue;
        std::unique_ptr<LiveUpdateParam_t> refused(worker);
        LiveUpdateWorkerResponse answer;
        answer.transactionId = refused->request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
        answer.error = queued;
        bool done = false;
        (void)refused->transaction->ProcessLiveUpdateWorkerResponse(answer, done);
        if (done) LiveUpdateRequestHandler::Finish(refused->transaction);
    }
}

}  // namespace

KeskError LiveUpdateRequestHandler::ProcessTagReq(IdxCTreeApp* application, Indexing::IdxLiveUpdateReq* request,
                                                  LiveUpdateJobInfo* jobInformation, bool& launched) {
    launched = false;
    auto dbInfo = request->edit(IdxLiveUpdateReq::kDatabaseInfo);
    std::string view = dbInfo.get(databrowse::DatabaseInfo::kView);
    if (view.empty()) view = kDefaultView;
    dbInfo.set(databrowse::DatabaseInfo::kView, view);
    databrowse::DatabaseInfo lookup(dbInfo);
    BrowseRequest empty;
    std::vector<Indexing::DbView> records;
    const std::string dbGroup = request->get(IdxLiveUpdateReq::kGroup);
    KeskError err = application->GetViewInfo(dbGroup, lookup, records, empty);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string dbName = dbInfo.get(databrowse::DatabaseInfo::kDb);
    const int64_t transactionId = request->get(IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    std::vector<std::unique_ptr<LiveUpdateParam_t>> params;
    for (const Indexing::DbView& record : records) {
        const std::string viewName = record.get(Indexing::DbView::kViewId);
        for (auto component : record.get(Indexing::DbView::kComponents)) {
            auto param = std::make_unique<LiveUpdateParam_t>();
            param->jobInfo = jobInformation;
            param->request = request;
            param->transaction = this;
            param->viewId = viewName;
            param->componentId = component.get(Indexing::DbComponent::kComponentId);
            param->laneKey = static_cast<uint32_t>(
                KeskCRC32::LaneKey(LiveUpdateKeyText(dbGroup, dbName, viewName, param->componentId, transactionId)));
            params.push_back(std::move(param));
        }
    }
    SetOutstanding(static_cast<int32_t>(params.size()));
    if (params.empty()) return KeskError();
    launched = true;
    QueueUpdateWorkers(params);
    return KeskError();
}

KeskError LiveUpdateRequestHandler::ProcessExtentUpdateReq(IdxCTreeApp*, Indexing::IdxLiveUpdateReq* request,
                                                           LiveUpdateJobInfo* jobInformation, bool& launched) {
    launched = false;
    const auto dbInfo = request->get(IdxLiveUpdateReq::kDatabaseInfo);
    if (!dbInfo.has(databrowse::DatabaseInfo::kComponent)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "ComponentId is mandatory in Extent update");
    }
    std::vector<std::unique_ptr<LiveUpdateParam_t>> params;
    auto param = std::make_unique<LiveUpdateParam_t>();
    param->jobInfo = jobInformation;
    param->request = request;
    param->transaction = this;
    param->viewId = "EXTENTVIEW";
    param->componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    param->laneKey = 0;  // extent updates run one after another, across databases
    params.push_back(std::move(param));
    SetOutstanding(1);
    launched = true;
    QueueUpdateWorkers(params);
    return KeskError();
}

}  // namespace I2
