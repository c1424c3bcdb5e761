/*
 * Opens the view that the request's database info names, then has the application list that view's
 * mount points, handing over the request's subclient GUID together with the filters.
 */
#include "snapshot/LiveMountPoints.h"

#include "base/EvDebug.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"

namespace I2::LiveMountPoints {

KeskError Collect(IdxFSApp& app, databrowse::BrowseRequest& request, VersionFilters_t& filters, FSView*& view,
                  MountPointList_t& mountPoints) {
    const auto dbInfo = BrowseRequestView::DbInfoOf(request);
    // The view has to be open first, since the lookup below is given it; a failure here returns
    // before mountPoints is touched.
    KeskError err =
        app.OpenFsView(dbInfo.get(databrowse::DatabaseInfo::kView), dbInfo.get(databrowse::DatabaseInfo::kComponent), view);
    if (err.IsError()) return err.Push(IDX_HERE);
    BinGuidStr_t subclient(request.get(databrowse::BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kSubclientGuid));
    err = app.GetMountPointInfoForLiveBrowse(view, filters, mountPoints, &subclient);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (mountPoints.empty()) {
        EvDebug logger;
        logger.Debug(logger.CallerName(__PRETTY_FUNCTION__), "No Valid Mount point exists in this component");
    }
    return KeskError();
}

}  // namespace I2::LiveMountPoints
