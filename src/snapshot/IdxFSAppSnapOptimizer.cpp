// The snapshot optimiser of a restore: a version of a subclient that keeps snapshots of its
// volumes (a version flagged as the optimiser's candidate) is pointed at the newest snapshot its
// own subclient took while the version was current, so that it is restored from there. Only the
// cursor's archive-file id changes; the offset stays, and the index is never written.
//
// The version was current from the start of the job that made it to the start of the job that
// replaced or deleted it (for a current version, past the newest snapshot). Finding the job that
// replaced it walks the node's versions on the caller's cursor, whose position is saved and put
// back; when it cannot be put back, the version is found again by id and its archive file and
// offset restored, and when even that fails the restore is told to skip it.
#include <memory>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "core/SnapOptimizerErrors.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "qualify/ValidityComputation.h"
#include "qualify/VersionLocations.h"

namespace I2 {

namespace {

constexpr uint64_t kNewestOrder = ~uint64_t{0};

struct ImageTimes {
    uint64_t startTime = 0;
    BinGuidStr_t appGuid;
};

// The start time and application GUID of image id; false when it has no row.
bool FindImage(CommonView* common, uint32_t id, ImageTimes& found) {
    ImageTable* images = common->GetImageTable();
    std::unique_ptr<ImageTableCursor> image = images->NewCursor();
    images->Search(*image, ImageTable::kById, {id}, kCompareExact);
    if (!image->IsOK()) return false;
    found.startTime = image->GetStartTime();
    found.appGuid = AppGuidOfImage(image->GetAppGuid());
    return true;
}

SnapAfileInfo SnapshotOf(const VersionFilters_t& filters, uint32_t afileId) {
    const auto found = filters.afileFilter.snapAfileInfos.find(afileId);
    return found != filters.afileFilter.snapAfileInfos.end() ? found->second : SnapAfileInfo();
}

}  // namespace

KeskError IdxFSApp::ApplySnapOptimizer(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                                       std::map<std::string, std::vector<unsigned int>>& mountPointAfiles) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if ((version.GetIdxFlags() & VersionFlags::kIdxSnapOptimizerCandidate) == 0 || mountPointAfiles.empty()) {
        return KeskError();
    }
    const char delimiter = getDelimiter();
    const std::vector<unsigned int>* snapshots = nullptr;
    if (mountPointAfiles.size() == 1) {
        snapshots = &mountPointAfiles.begin()->second;
    } else {
        std::string path;
        std::string baseName;
        (void)view->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), delimiter, path, baseName);
        for (const auto& [mountPath, afiles] : mountPointAfiles) {
            bool below = false;
            if (Utils::IsRelevantMountPath(path, mountPath, delimiter, getIsCaseSensitive(), below)) {
                snapshots = &afiles;
                break;
            }
        }
        if (snapshots == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to fetch valid snap afile list for path [%s]",
                                           path.c_str());
        }
    }
    const uint32_t ownAfile = version.GetAfileId();
    const uint64_t ownOffset = version.GetOffset();
    const uint64_t versionId = version.GetVersionId();
    if (snapshots->empty()) return KeskError();
    const uint64_t newestSnapshot = SnapshotOf(filters, snapshots->back()).snapTime;

    CommonView* common = view->GetCommonView();
    ImageTimes birth;
    if (!FindImage(common, version.GetBirthImage(), birth)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to fetch image table record for image id [%u]",
                                       version.GetBirthImage());
    }
    if (newestSnapshot < birth.startTime) return KeskError();  // no snapshot since the version appeared

    uint64_t endOfLife = newestSnapshot + 1;
    if (VersionLocations::IsDeletedVersion(version, &filters.imageFilter.validImages)) {
        ImageTimes death;
        if (!FindImage(common, version.GetDeathImage(), death)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to fetch image table record for image id [%u]",
                                           version.GetDeathImage());
        }
        endOfLife = death.startTime;
    } else {
        VersionTable* versions = view->GetVersionTable();
        if (versions->SaveContext(&version) != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Save Context of record [%s]",
                                           version.ToString().c_str());
        }
        KeskError held;
        // The node's versions newest first, down to this one: the last met before it replaced it.
        const uint32_t node = version.GetNodeId();
        versions->Search(version, VersionTable::kByNodeOrderBy, {node, kNewestOrder}, kCompareNextDown);
        uint32_t followerImage = 0;
        for (; version.IsOK() && version.GetNodeId() == node && version.GetVersionId() != versionId; ++version) {
            followerImage = version.GetBirthImage();
        }
        if (followerImage != 0) {
            ImageTimes follower;
            if (FindImage(common, followerImage, follower)) {
                endOfLife = follower.startTime;
            } else {
                held = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find image table record for id [%u]", followerImage);
            }
        }
        if (versions->RestoreContext(&version) != 0) {
            held = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore Context of record [%s]",
                                           version.ToString().c_str());
            // The cursor may rest on another version now: find this one again, as it came.
            versions->Search(version, VersionTable::kById, {versionId}, kCompareExact);
            if (!version.IsOK() || version.GetVersionId() != versionId) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, kSnapOptimizerLostVersion,
                                               "Version [%llu] could not be found again after its snapshot was looked for",
                                               static_cast<unsigned long long>(versionId));
            }
        }
        version.SetAfileId(ownAfile);
        version.SetOffset(ownOffset);
        if (held.IsError()) return held.Push(IDX_HERE);
    }

    for (auto afile = snapshots->rbegin(); afile != snapshots->rend(); ++afile) {
        const SnapAfileInfo snapshot = SnapshotOf(filters, *afile);
        if (!(snapshot.appGuid == birth.appGuid) || snapshot.snapTime <= birth.startTime ||
            snapshot.snapTime >= endOfLife) {
            continue;
        }
        m_logger.DebugLvl(6, caller, "Updated Afile Id of Version Id%llu to [%u]",
                          static_cast<unsigned long long>(versionId), *afile);
        version.SetAfileId(*afile);
        break;
    }
    return KeskError();
}

}  // namespace I2
