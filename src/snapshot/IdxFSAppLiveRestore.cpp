// A restore of files backed up as snapshots: for each snapshot mount point the restore paths
// touch, the index server of the host that mounts the snapshot lists what to restore below it,
// and the items go to the restore's result processor, marked as coming from a snapshot.
#include "base/IdxUtils.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/MountPointInfo.h"
#include "core/SubsystemSteps.h"
#include "framework/BrowseJobInfo.h"
#include "framework/RestoreResultProcessor.h"
#include "idxclient/IdxSrvClient.h"
#include "idxclient/SnapshotEngine.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"
#include "snapshot/LiveBrowseConfig.h"
#include "snapshot/LiveMountPoints.h"
#include "snapshot/LiveRestoreCallBack.h"

namespace I2 {

namespace {

using databrowse::BrowseAdvConfigLiveBrowse;
using databrowse::BrowsePath;
using databrowse::BrowseRequest;

// What follows a filter path's first character 0x12 is no part of the path.
constexpr char kFilterPathEnd = 0x12;

// The request's filter paths as the mount host takes them.
void CopyFilterPaths(const BrowseRequest& from, BrowseRequest& to) {
    auto filters = to.edit(BrowseRequest::kExcludedPaths);
    // The target starts as a copy of the request and is reused for each mount point, so without
    // clearing, the uncut filters would remain and the list would grow with every round.
    filters.clear();
    for (auto filter : from.get(BrowseRequest::kExcludedPaths)) {
        const std::string& path = filter.get(BrowsePath::kPath);
        // With no 0x12 in the path, find gives npos and substr keeps the whole text. If the
        // character stands at index 4, as after /a/b, just those four characters are kept. Other
        // fields of the filter entry are not carried over.
        filters.add().set(BrowsePath::kPath, path.substr(0, path.find(kFilterPathEnd)));
    }
}

// Matches each restore path with the mount points it touches (mountPoints' relevant paths); whether
// any did.
bool MatchRestorePaths(IdxFSApp& app, EvDebug& logger, const BrowseRequest& request,
                              MountPointList_t& mountPoints) {
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    bool any = false;
    for (auto entry : request.get(BrowseRequest::kPaths)) {
        const std::string path = Utils::FixPath(entry.get(BrowsePath::kPath), app.getDelimiter());
        bool mountBelowPath = false;
        // There is no break, unlike in the live browse: a path /data above both /data/s1 and
        // /data/s2 is added to each of them, and one mount point can gather several paths.
        for (auto& [mountPath, info] : mountPoints) {
            if (!Utils::IsRelevantMountPath(path, mountPath, app.getDelimiter(), app.getIsCaseSensitive(),
                                            mountBelowPath)) {
                continue;
            }
            any = true;
            // The normalized restore path is stored as it is, even when it lies above the mount
            // point; which of the two is higher only changes the log text.
            info.paths.push_back(path);
            if (mountBelowPath) {
                logger.DebugLvl(2, caller, "Mount Point [%s] belongs to Path [%s]", mountPath.c_str(), path.c_str());
            } else {
                logger.DebugLvl(2, caller, "Path [%s] belongs to Mount Point [%s]", path.c_str(), mountPath.c_str());
            }
        }
    }
    return any;
}

}  // namespace

// Works in two passes: restore paths are first sorted onto the mount points, then each mount point
// with paths gets its own query, one after the other, all built in the same remote request. The
// first error ends the restore, so later mount points are not tried.
KeskError IdxFSApp::DoLiveRestore(BrowseRequest& request, BrowseResponseHandler* handler,
                                  RestoreResultProcessor& processor) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    SessionCache* cache = nullptr;
    if (GetCacheForSession(BrowseRequestView::SessionIdOf(request), BROWSE_OP_LIVE_RESTORE, cache, false) < 0 ||
        cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    BrowseRequest remote(request);
    // Asked once, before the loop: PrepareLiveRequest writes a client and host into remote, and a
    // later check could mistake the host chosen for one mount point for a host named by the
    // requester.
    const bool hostNamed = LiveBrowseConfig::NamesMountHost(remote);
    const auto prepare = SubsystemSteps::Registered().prepareRestoreQuery;
    if (prepare == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "restore query");
    // The step works on remote; request keeps supplying the restore paths, the filter paths and
    // the fallback host.
    prepare(*this, remote);
    m_logger.Debug(caller, "FS Live Restore is starting");
    m_logger.Debug(caller, " FS Live Restore is starting for subclient guid[%s]",
                   request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kSubclientGuid).c_str());
    FSView* view = nullptr;
    MountPointList_t mountPoints;
    KeskError err = LiveMountPoints::Collect(*this, remote, cache->getVersionFilter(), view, mountPoints);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (mountPoints.empty()) return KeskError();
    // Restore paths that touch no snapshot are no error: the restore ends with success and nothing
    // is queried.
    if (!MatchRestorePaths(*this, m_logger, request, mountPoints)) return KeskError();

    for (const auto& [mountPath, info] : mountPoints) {
        if (info.paths.empty()) continue;
        m_logger.Debug(caller, "MountPoint : [%s], afileId : [%u]", mountPath.c_str(), info.afileId);
        // The final true marks a restore, which drops a block-level flag left by the previous
        // mount point and lets the choice of host record it for the restore job.
        err = PrepareLiveRequest(request, remote, view, mountPath, info, hostNamed, true);
        if (err.IsError()) return err.Push(IDX_HERE);
        auto paths = remote.edit(BrowseRequest::kPaths);
        // Drops the paths of the request or of the previous round, so that this host is asked only
        // for what concerns its own mount point.
        paths.clear();
        for (const std::string& path : info.paths) paths.add().set(BrowsePath::kPath, path);
        CopyFilterPaths(request, remote);

        m_logger.Debug(caller, " Launching Live Browse for mountPath [%s] !!", mountPath.c_str());
        // A new client for each round, since every mount point may have a different host; it must
        // be initialized before the query.
        IdxSrvClient client;
        std::string home;
        err = client.Initialize(LiveBrowseConfig::Of(remote).get(BrowseAdvConfigLiveBrowse::kHost),
                                SnapshotEngine::kEngineName, home);
        if (err.IsError()) return err.Push(IDX_HERE);
        LiveRestoreCallBack callback(handler, &processor, dynamic_cast<BrowseJobInfo*>(GetJobInfoObject()));
        err = client.FindInternal(remote, callback);
        m_logger.Debug(caller, "  Live Browse Done for mountPath [%s] !!", mountPath.c_str());
        if (err.IsError()) return err.Push(IDX_HERE);
        // Runs once per mount point and only after its query succeeded, so the processor has to
        // accept further items after a Finalize: two mount points give query, Finalize, query,
        // Finalize.
        err = processor.Finalize();
        m_logger.Debug(caller, "FS live Restore completed for mountPath [%s] !!", mountPath.c_str());
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
