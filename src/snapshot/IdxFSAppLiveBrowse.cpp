// A browse inside a file-system snapshot: a path above the snapshot's mount point is answered from
// the index, a path at or below it by the index server of the host that mounts the snapshot.
#include <memory>

#include "base/IdxUtils.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/MountPointInfo.h"
#include "core/SubsystemSteps.h"
#include "framework/BrowseJobInfo.h"
#include "idxclient/IdxSrvClient.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"
#include "snapshot/LiveBrowseCallBack.h"
#include "snapshot/LiveBrowseConfig.h"
#include "snapshot/LiveMountPoints.h"

namespace I2 {

namespace {

using databrowse::BrowseAdvConfigLiveBrowse;
using databrowse::BrowseRequest;

}  // namespace

// Reduces the requested path to one snapshot mount point, then takes one of two ways: it rewrites
// state into an index query, or it sends an adapted copy of the request to the mount host and
// passes the outcome of that query back. When no mount point is collected or none is relevant to
// the path, it returns success without handing the handler anything.
KeskError IdxFSApp::DoLiveBrowse(browse_info_t& state, BrowseRequest& request, BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string sessionId = BrowseRequestView::SessionIdOf(request);
    SessionCache* cache = nullptr;
    if (GetCacheForSession(sessionId, BROWSE_OP_LIVE_BROWSE, cache, true) < 0 || cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    m_logger.Debug(caller, "Live browse for subclient guid [%s]",
                   request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kSubclientGuid).c_str());
    FSView* view = nullptr;
    MountPointList_t mountPoints;
    // PrepareLiveRequest later uses view without a null check, so a non-empty list has to come
    // with a view.
    KeskError err = LiveMountPoints::Collect(*this, request, cache->getVersionFilter(), view, mountPoints);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (mountPoints.empty()) return KeskError();

    std::string path = Utils::FixPath(BrowseRequestView::FirstPathOf(request), getDelimiter());
    const MountPointList_t::value_type* selected = nullptr;
    bool mountBelowPath = false;
    // The first relevant mount point in list order wins. selected points into mountPoints, so the
    // list must not change while it is used.
    for (const auto& mountPoint : mountPoints) {
        m_logger.Debug(caller, "MountPoint : [%s], afileId : [%d]", mountPoint.first.c_str(),
                       static_cast<int>(mountPoint.second.afileId));
        // Reset for each candidate, so that after the break the flag speaks for the selected mount
        // point alone. With mount point /data/snap, path /data gives true, and /data/snap/a gives
        // false.
        mountBelowPath = false;
        if (Utils::IsRelevantMountPath(path, mountPoint.first, getDelimiter(), getIsCaseSensitive(), mountBelowPath)) {
            selected = &mountPoint;
            break;
        }
    }
    if (selected == nullptr) return KeskError();

    if (mountBelowPath) {
        // Above the snapshot: the index holds the folders down to its mount point.
        if (getDelimiter() == '\\' && path == "\\") path += '\\';
        // The path stands inside a quoted term, hence the escaping, which comes after a lone
        // backslash has been doubled.
        state.queryText = "parent:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
        const auto browse = SubsystemSteps::Registered().browseFromIndex;
        return browse != nullptr ? browse(*this, state, request, handler)
                                 : SubsystemSteps::NotServed(IDX_HERE, "browse from the index");
    }

    m_logger.Debug(caller, "FS LiveBrowse is starting");
    BrowseRequest remote(request);
    SetFilterPathsForLiveBrowseReq(selected->first, remote);
    // The final false marks a browse: no mount host is recorded as a job option, and a block-level
    // flag already in the request stays.
    err = PrepareLiveRequest(request, remote, view, selected->first, selected->second,
                             LiveBrowseConfig::NamesMountHost(request), false);
    if (err.IsError()) return err.Push(IDX_HERE);

    // Read only now, because PrepareLiveRequest may have just replaced the host.
    const std::string host = LiveBrowseConfig::Of(remote).get(BrowseAdvConfigLiveBrowse::kHost);
    IdxSrvClient* client = cache->InitializeLiveBrowseClient(host);
    if (client == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to Initialize Live Browse Client");
    m_logger.Debug(caller, " Launching Live Browse !!");
    if (m_logger.getDebugLevel() >= 5) m_logger.Debug(caller, "Live browse request - [%s]", remote.AsString().c_str());
    LiveBrowseCallBack callback(handler, dynamic_cast<BrowseJobInfo*>(GetJobInfoObject()));
    // The error is returned after the closing log line, which therefore appears for a failed query
    // too.
    err = client->FindInternal(remote, callback);
    m_logger.Debug(caller, "  Live Browse Done!!");
    return err;
}

}  // namespace I2
