// What the request sent to a snapshot's mount host carries: the snapshot to mount and the host
// that mounts it, for a live browse and a live restore alike.
#include <memory>

#include "core/BackupTypes.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/MountPointInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "qualify/ValidityComputation.h"
#include "snapshot/LiveBrowseConfig.h"

namespace I2 {

namespace {

using databrowse::BrowseAdvConfigLiveBrowse;
using databrowse::BrowseRequest;
using databrowse::FsLiveBrowseParams;

}  // namespace

KeskError IdxFSApp::PrepareLiveRequest(BrowseRequest& incoming, BrowseRequest& remote, FSView* view,
                                       const std::string& mountPath, const MountPointInfo& info, bool hostNamed,
                                       bool restore) {
    CommonView* common = view->GetCommonView();
    ArchiveFileTable* afiles = common->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = afiles->NewCursor();
    afiles->Search(*afile, ArchiveFileTable::kById, {info.afileId}, kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to fetch record for  archive file Id [%u]", info.afileId);
    }
    ImageTable* images = common->GetImageTable();
    std::unique_ptr<ImageTableCursor> image = images->NewCursor();
    images->Search(*image, ImageTable::kById, {afile->GetImageId()}, kCompareExact);
    if (!image->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Image table record is NULL for imageId [%u]", afile->GetImageId());
    }
    const int appId = GetAppIdFromBrowseReq(incoming, AppGuidOfImage(image->GetAppGuid()));

    FsLiveBrowseParams params;
    params.set(FsLiveBrowseParams::kMountPath, mountPath);
    params.set(FsLiveBrowseParams::kAfileNumber, static_cast<int64_t>(static_cast<uint32_t>(afile->GetAfileNumber())));
    params.set(FsLiveBrowseParams::kAfileGroup, static_cast<int64_t>(afile->GetGroup()));
    params.set(FsLiveBrowseParams::kInstallationId,
               static_cast<int64_t>(m_orbinIdMapper.numberToId(afile->GetOrbinNumber())));
    params.set(FsLiveBrowseParams::kJob, static_cast<int64_t>(image->GetJobId()));
    params.set(FsLiveBrowseParams::kCreationTime, static_cast<int64_t>(afile->GetCreationTime()));
    params.set(FsLiveBrowseParams::kAppId, appId);
    params.set(FsLiveBrowseParams::kMountSnapInfo, info.mountInfo);

    KeskRef<BrowseAdvConfigLiveBrowse> config = LiveBrowseConfig::Of(remote);
    // Before the mount host is chosen: a restore's choice reads the archive-file number from it.
    config.set(BrowseAdvConfigLiveBrowse::kParams, params);
    // Each mount point of a restore says its own: a plain snapshot after a block-level one is
    // mounted as a plain snapshot.
    if ((image->GetType() & kBackupTypeBlockLevel) != 0) {
        config.set(BrowseAdvConfigLiveBrowse::kBlockLevel, 1);
    } else if (restore) {
        config.clear(BrowseAdvConfigLiveBrowse::kBlockLevel);
    }
    if (hostNamed) return KeskError();
    // The host is chosen for this mount point alone: one that is not chosen goes to the default
    // host, never to the host an earlier mount point of the request was given.
    config.clear(BrowseAdvConfigLiveBrowse::kClient);
    config.clear(BrowseAdvConfigLiveBrowse::kHost);
    BrowseAdvConfigLiveBrowse chosen(config.message());
    KeskError detected = DetectMountZMForFSDax(remote, *image, appId, restore, &chosen);
    if (detected.IsSuccess() && chosen.has(BrowseAdvConfigLiveBrowse::kClient) &&
        chosen.has(BrowseAdvConfigLiveBrowse::kHost)) {
        config.set(BrowseAdvConfigLiveBrowse::kClient, chosen.get(BrowseAdvConfigLiveBrowse::kClient));
        config.set(BrowseAdvConfigLiveBrowse::kHost, chosen.get(BrowseAdvConfigLiveBrowse::kHost));
        return KeskError();
    }
    // No host chosen (a refusal is no failure of the request): the index server of the request.
    config.set(BrowseAdvConfigLiveBrowse::kClient, incoming.get(BrowseRequest::kClient));
    config.set(BrowseAdvConfigLiveBrowse::kHost,
               BrowseRequestView::TargetOf(incoming).get(databrowse::IndexTarget::kIndexServer));
    return KeskError();
}

}  // namespace I2
