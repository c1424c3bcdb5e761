// The launches of a cross-component browse: one component browsed on the calling thread, or one
// pool worker per component, each with its own copy of the request paged from the first row to the
// end of the requested page, so that the merge can sort and page over all components.
#include <memory>
#include <set>

#include "base/ConfigLoader.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/BrowseRoad.h"
#include "core/ConfigKeys.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxCTreeApp.h"
#include "crosscomponent/CCBrowseResponseHandler.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/CrossComponentPaging.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using namespace BrowseRequestView;

constexpr const char* kTroubleshootingView = "Troubleshooting";

KeskRef<databrowse::IndexTarget> EditTarget(BrowseRequest& request) {
    return request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::GetQueryOptionsFromBrowseReq(BrowseRequest* request) {
    if (request == nullptr) return KeskError();
    for (auto query : request->edit(BrowseRequest::kQueries)) {
        const int64_t kind = query.get(databrowse::Query::kKind);
        if (kind == databrowse::QUERY_KIND_DATA && query.get(databrowse::Query::kQueryId) != "retention-subquery") {
            auto paging = query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging);
            const int64_t widened = WidenedPageSize(paging);
            paging.set(databrowse::BrowsePaging::kCount, widened);
            paging.set(databrowse::BrowsePaging::kStart, 0);
            m_pageSize = static_cast<uint32_t>(widened);
        } else if (kind == databrowse::QUERY_KIND_TOP_BOTTOM) {
            m_topBottomQueryId = query.get(databrowse::Query::kQueryId);
        }
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::PrepareCrossComponentBrowseReqParams(
    BrowseRequest& request, std::vector<Indexing::DbView>& views, FanOutWorkers& params) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto options = request.get(BrowseRequest::kOptions);
    const bool live = options.get(databrowse::BrowseOptions::kLive) != 0;
    const auto subclients = IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients);
    const bool liveSubclients = live && !subclients.empty();
    const auto settings =
        request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kAdvancedSettings);
    m_restoreProcessor.setRestoreVectorWithFullBrowse(
        settings.get(databrowse::BrowseAdvancedSettings::kFullBrowseRestoreVector) != 0);
    std::string prefix;
    if (live) {
        prefix = "live";
    } else if (options.get(databrowse::BrowseOptions::kVolume) != 0) {
        prefix = "vol";
    }

    // One worker's parameter: its copy of the request named after the worker, answering through a
    // response stream of the fan-out under handlerId.
    auto addWorker = [&](const BrowseRequest& copy, const std::string& workerId, const std::string& handlerId) {
        auto param = std::make_unique<BrowseReqStaticParam_t>();
        param->request = copy;
        param->request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, workerId);
        EditTarget(param->request).set(databrowse::IndexTarget::kWorkerId, workerId);
        param->jobInfo = m_browseJobInfo;
        param->SetResponseHandler(std::make_unique<CCBrowseResponseHandler>(this, BrowseSession(), handlerId, handlerId));
        param->laneKey = static_cast<uint32_t>(GetSerialIdForTP(workerId));
        params.push_back(std::move(param));
    };

    for (auto& view : views) {
        const std::string viewName = view.get(Indexing::DbView::kViewId);
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentName = component.get(Indexing::DbComponent::kComponentId);
            BrowseRequest copy = request;
            auto dbInfo = EditTarget(copy).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kDatabaseInfo);
            dbInfo.set(databrowse::DatabaseInfo::kView, viewName);
            dbInfo.set(databrowse::DatabaseInfo::kComponent, componentName);
            const std::string workerId =
                SessionIdOf(copy) + "*" + prefix + Utils::MangleViewComponentId(viewName, componentName);
            if (viewName == kTroubleshootingView) copy.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kLive, 0);
            (void)GetQueryOptionsFromBrowseReq(&copy);  // always succeeds
            if (copy.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kLive) != 0) {
                const auto assigned = m_livePathsByComponent.find(componentName);
                if (assigned == m_livePathsByComponent.end()) {
                    m_logger.DebugLvl(3, caller,
                                      "Skipping Component [%s] as it's mountPath is not relevant to any of the browse paths",
                                      componentName.c_str());
                    continue;
                }
                copy.clear(BrowseRequest::kPaths);
                for (const databrowse::BrowsePath& path : assigned->second) copy.edit(BrowseRequest::kPaths).add(path);
            }
            if (!liveSubclients) {
                addWorker(copy, workerId, workerId);
                continue;
            }
            for (auto subclient : subclients) {
                const std::string guid = subclient.get(databrowse::SubclientInfo::kGuid);
                BrowseRequest subclientCopy = copy;
                subclientCopy.edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kSubclientGuid, guid);
                addWorker(subclientCopy, workerId, workerId + "_" + guid);
                // All subclient workers of one component run one after another: one lane.
                params.back()->laneKey = static_cast<uint32_t>(GetSerialIdForTP(workerId));
            }
        }
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::PrepareMultiComponentBrowse(std::vector<Indexing::DbView>& views,
                                                                      std::vector<BinGuidStr_t>& liveJobs,
                                                                      FanOutWorkers& workers) {
    m_noMerge = false;
    m_placesBeforeStart = 0;
    int maxSorted = m_maxSortedResults;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_MAX_SORTED_RESULTS_SIZE, "", maxSorted);  // unset: kept
    m_maxSortedResults = maxSorted;

    auto target = EditTarget(m_request);
    if (target.get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) != 0) {
        if (OptionOf(m_request, databrowse::BrowseOptions::kReferenceCopy) == 0) {
            bool answered = false;
            KeskError err = InitializeRestoreProcessor(answered);
            if (err.IsError() || answered) return err;
        } else {
            m_isReferenceCopy = true;
        }
    }
    // Every worker's copy carries the mark of a part of a fan-out, which the browse operations read.
    target.edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kFanOutPart, 1);

    FanOutWorkers params;
    (void)PrepareCrossComponentBrowseReqParams(m_request, views, params);  // always succeeds
    if (!liveJobs.empty()) {
        // The live jobs' subclients are browsed live as well, by workers of their own after the
        // others.
        BrowseRequest liveCopy = m_request;
        liveCopy.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kLive, 1);
        auto subclients =
            EditTarget(liveCopy).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients);
        subclients.clear();
        const std::set<BinGuidStr_t> live(liveJobs.begin(), liveJobs.end());
        for (auto subclient : IndexDbOf(m_request).get(databrowse::IndexDBInfo::kSubclients)) {
            const std::string guid = subclient.get(databrowse::SubclientInfo::kGuid);
            if (live.count(BinGuidStr_t(guid)) == 0) continue;
            m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), " live subclient [%s]", guid.c_str());
            subclients.add(subclient);
        }
        (void)PrepareCrossComponentBrowseReqParams(liveCopy, views, params);  // always succeeds
    }

    m_workersLaunched = static_cast<uint32_t>(params.size());
    m_workersDone = 0;
    m_errorText.clear();
    if (params.empty()) return KeskError();

    // From here on the requester's session is the fan-out's: its completion gives it back, after
    // the end response, and the browse worker that acquired it no longer does.
    (void)TakeOverBrowseSession(m_browseSession);  // a session not held (never acquired) stays so
    workers = std::move(params);
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::LaunchSingleComponentBrowse(IdxCTreeApp* app, const std::string& view,
                                                                      const std::string& component) {
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "It's single component operation, processing request on component [%s]", component.c_str());
    const std::string sessionId = SessionIdOf(m_request);
    // The requester is answered directly, under the request's own worker and session ids; the
    // caller sends the end.
    BrowseResponseHandler handler(m_browseSession, TargetOf(m_request).get(databrowse::IndexTarget::kWorkerId), sessionId);
    BrowseRequest copy = m_request;
    copy.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId + "_" + view + "_" + component);
    auto dbInfo = EditTarget(copy).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kDatabaseInfo);
    dbInfo.set(databrowse::DatabaseInfo::kView, view);
    dbInfo.set(databrowse::DatabaseInfo::kComponent, component);
    return app->DoBrowseComponent(&copy, &handler);
}

}  // namespace I2
