#include "crosscomponent/CrossComponentBrowseReqHandler.h"

#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "core/NotSupportedYet.h"
#include "core/TapzoRestore.h"
#include "framework/BrowseJobInfo.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "messages/IndexingMessages.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

databrowse::DatabaseInfo::Ref DatabaseInfoOf(BrowseRequest& request) {
    return request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(databrowse::IndexTarget::kIndexDbInfo)
        .edit(databrowse::IndexDBInfo::kDatabaseInfo);
}

}  // namespace

CrossComponentBrowseReqHandler::CrossComponentBrowseReqHandler(BrowseJobInfo* jobInfo)
    : m_jobInfoAccess(jobInfo) {}

CrossComponentBrowseReqHandler::~CrossComponentBrowseReqHandler() = default;

KeskError CrossComponentBrowseReqHandler::ProcessBrowseReq(IdxCTreeApp* app, std::vector<std::string>& viewNames,
                                                           BrowseRequest* request, BrowseSession& session,
                                                           bool& launched) {
    launched = false;
    if (app == nullptr || request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    BrowseRequest own = *request;
    const std::string backupSet = BrowseRequestView::TargetOf(own)
                                      .get(databrowse::IndexTarget::kIndexDbInfo)
                                      .get(databrowse::IndexDBInfo::kBackupSet);
    std::vector<Indexing::DbView> views;
    for (const std::string& name : viewNames) {
        auto dbInfo = DatabaseInfoOf(own);
        dbInfo.set(databrowse::DatabaseInfo::kView, name);
        databrowse::DatabaseInfo info(dbInfo.message());
        std::vector<Indexing::DbView> found;
        if (app->GetViewInfo(backupSet, info, found, own).IsError()) {
            m_logger.DebugLvl(-1, caller, "View [%s] does not exist in db [%s]", name.c_str(),
                              info.get(databrowse::DatabaseInfo::kDb).c_str());
            continue;
        }
        views.insert(views.end(), found.begin(), found.end());
    }

    // Live browse, reference copies, volume restores and the fan-out over several components
    // need the workers of the fan-out, which this handler does not run yet.
    const auto options = own.get(BrowseRequest::kOptions);
    if (options.get(databrowse::BrowseOptions::kLive) != 0 || options.get(databrowse::BrowseOptions::kReferenceCopy) != 0 ||
        IsTapzoRestoreForVolumes(own, app->getDelimiter())) {
        return NotSupportedYet(IDX_HERE, "CrossComponentBrowseReqHandler::ProcessBrowseReq");
    }
    if (views.empty()) {
        m_logger.DebugLvl(-1, caller, "Nothing to browse as no views were selected.");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Nothing to browse as no views were selected.");
    }
    const auto components = views.front().get(Indexing::DbView::kComponents);
    if (views.size() != 1 || components.size() != 1) {
        return NotSupportedYet(IDX_HERE, "CrossComponentBrowseReqHandler::ProcessBrowseReq");
    }
    return LaunchSingleComponentBrowse(app, own, session, views.front().get(Indexing::DbView::kViewId),
                                       components[0].get(Indexing::DbComponent::kComponentId));
}

KeskError CrossComponentBrowseReqHandler::LaunchSingleComponentBrowse(IdxCTreeApp* app, const BrowseRequest& request,
                                                                      BrowseSession& session, const std::string& view,
                                                                      const std::string& component) {
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "It's single component operation, processing request on component [%s]", component.c_str());
    const std::string sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    const std::string workerId =
        BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kWorkerId);
    // The requester is answered directly, under the request's own worker and session ids; the
    // caller sends the end.
    BrowseResponseHandler handler(session, workerId, sessionId);
    BrowseRequest copy = request;
    copy.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId + "_" + view + "_" + component);
    auto dbInfo = DatabaseInfoOf(copy);
    dbInfo.set(databrowse::DatabaseInfo::kView, view);
    dbInfo.set(databrowse::DatabaseInfo::kComponent, component);
    return app->DoBrowseComponent(&copy, &handler);
}

}  // namespace I2
