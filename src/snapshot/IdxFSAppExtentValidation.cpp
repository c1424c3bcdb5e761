// The file-system answers to a block-level extent validation and to an extent-bitmap request
// (browse operation 24). This platform does not validate the extents of file systems: after the
// checks a validation owes its requester (a backup job, no quit, the component's extent view there
// and opening), both end with the refusal of core/ExtentValidationRefusal.h for the first
// component in id order. Views are opened without being made: a request never adds a view.
#include <map>
#include <string>

#include "base/IdxUtils.h"
#include "core/BrowseRequestView.h"
#include "core/ExtentValidationRefusal.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/DbView.h"
#include "messages/MessageClasses.h"
#include "snapshot/ExtentBitmap.h"

namespace I2 {

namespace {

// The component's extent view opened (never made), and the refusal; a view opened here is closed
// again before the refusal is answered.
KeskError RefuseAfterOpening(IdxFSApp& app, DbCache* cache, const std::string& componentId) {
    const std::string viewKey = Utils::MangleViewComponentId(kExtentViewId, componentId);
    if (cache == nullptr || !cache->ViewIdComponentIdExists(viewKey)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View*component [%s] does not exists.", viewKey.c_str());
    }
    ExtentView* view = nullptr;
    KeskError err = app.OpenExtentView(kExtentViewId, componentId, view, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    (void)app.CloseDbView(kExtentViewId, componentId);  // always success
    return BlockLevelValidationRefusal(IDX_HERE);
}

}  // namespace

KeskError IdxFSApp::ValidateExtents(DbCache* cache, Indexing::ExtentValidationInfo* info, Indexing::DbProps&,
                                    VersionFilters_t&, Indexing::ExtentValidationResp*) {
    auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
    if (job == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error in fetching job info for validation");
    // A request that names no component asks for nothing to be validated: it passes (the message
    // library reads an empty list as none).
    if (info == nullptr || !info->has(Indexing::ExtentValidationInfo::kComponents)) return KeskError();
    std::map<std::string, std::string> bitmaps;
    KeskError err = GetExtentBitmapForComponents(info, bitmaps);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (bitmaps.empty()) return KeskError();
    if (job->ShouldQuitJob()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Quit received.");
    // The first component in id order decides: the others are never looked at.
    return RefuseAfterOpening(*this, cache, bitmaps.begin()->first).Push(IDX_HERE);
}

KeskError IdxFSApp::FetchIdxExtentBitmap(databrowse::BrowseRequest& request, BrowseResponseHandler*) {
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(getDBParams(), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string componentId = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
    return RefuseAfterOpening(*this, cache, componentId).Push(IDX_HERE);
}

}  // namespace I2
