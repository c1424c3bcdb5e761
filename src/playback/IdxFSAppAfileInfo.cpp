// Archive-file information commands of the file-system application: the common view records what
// the job reports of its archive files; a commit in extent-validation mode 1 also commits the
// archive file's extents.
#include "core/IdxFSApp.h"
#include "framework/ActionLogFormat.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "playback/CommitExtentsInIndexBitmap.h"

namespace I2 {


namespace {

// Turns the message's signed fields into the unsigned record the common view takes. Orbin number,
// group, time and flags keep only their low 32 bits; the archive file number, offset and job id
// keep all 64.
ArchiveFileInfo ArchiveFileInfoOf(const Indexing::IdxAfileInfo& afileInfo) {
    ArchiveFileInfo info;
    info.afileNumber = static_cast<uint64_t>(afileInfo.get(Indexing::IdxAfileInfo::kAfileNumber));
    info.orbinNumber = static_cast<uint32_t>(afileInfo.get(Indexing::IdxAfileInfo::kOrbinNo));
    info.group = static_cast<uint32_t>(afileInfo.get(Indexing::IdxAfileInfo::kAfileGroup));
    info.time = static_cast<uint32_t>(afileInfo.get(Indexing::IdxAfileInfo::kTime));
    // Offsets are below 2^63 in the store; a negative one is no offset at all.
    info.hasOffset = afileInfo.has(Indexing::IdxAfileInfo::kOffset) && afileInfo.get(Indexing::IdxAfileInfo::kOffset) >= 0;
    // Converted even when hasOffset is false: an offset of -1 becomes 2^64-1 here, so a reader has
    // to look at hasOffset before using it.
    info.offset = static_cast<uint64_t>(afileInfo.get(Indexing::IdxAfileInfo::kOffset));
    info.flags = static_cast<uint32_t>(afileInfo.get(Indexing::IdxAfileInfo::kFlags));
    info.jobId = static_cast<uint64_t>(afileInfo.get(Indexing::IdxAfileInfo::kJob));
    return info;
}

}  // namespace

// Records the information in the common view first, for each of the command types, and goes on to
// the extents only for AFILE_COMMIT. An error from either step goes back to PlayCommand; a null
// afileInfo counts as success with nothing done.
KeskError IdxFSApp::HandleAFileInfo(unsigned int imageId, Indexing::IdxAfileInfo* afileInfo,
                                    ActionLogFormat::IdxCmdType commandType) {
    if (afileInfo == nullptr) return KeskError();
    CommonView* commonView = nullptr;
    KeskError err = OpenCommonView(commonView);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = commonView->HandleArchiveFile(imageId, ArchiveFileInfoOf(*afileInfo), static_cast<int>(commandType));
    if (err.IsError()) return err.Push(IDX_HERE);

    // The cast gives null both for no job and for a job that is not a backup job; either way the
    // command ends successfully with the common view's record alone.
    auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
    if (commandType != ActionLogFormat::AFILE_COMMIT || job == nullptr || job->GetExtentValidationMode() != 1) {
        return KeskError();
    }
    DbCache* cache = nullptr;
    err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A database without an extent view has no extents to commit, which is no error.
    if (!cache->ViewIdExists(kExtentViewId)) return KeskError();
    err = CommitExtentsInIndexBitmap(*this, afileInfo, commonView, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Finds the archive file's row in the common view, then has the extent validator of each extent
// view component commit by that row's id. HandleAFileInfo calls it after HandleArchiveFile, so the
// search sees what that call left in the table.
KeskError CommitExtentsInIndexBitmap(IdxFSApp& app, Indexing::IdxAfileInfo* afileInfo, CommonView* commonView,
                                     DbCache* dbCache) {
    if (afileInfo == nullptr || commonView == nullptr || dbCache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No archive-file information, common view or database cache");
    }
    // A copy of the list, so opening extent views below cannot change what the loop walks.
    const std::vector<Indexing::DbView> views = dbCache->GetViews();
    const uint64_t afileNumber = static_cast<uint64_t>(afileInfo->get(Indexing::IdxAfileInfo::kAfileNumber));
    ArchiveFileTableCursor* record = commonView->GetArchiveFileTable()->SearchByAfileOrbin(
        afileNumber, static_cast<uint32_t>(afileInfo->get(Indexing::IdxAfileInfo::kOrbinNo)), kCompareExact);
    // The number is compared as well as the cursor's state, so a cursor standing on another
    // archive file's row counts as a failed lookup.
    if (!record->IsOK() || record->GetAfileNumber() != static_cast<uint32_t>(afileNumber)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to lookup archive file error code [%d], ctree error [%d]",
                                       record->GetErrorCode(), record->GetCTreeErrorCode());
    }
    const uint32_t afileId = record->GetAfileId();
    const uint64_t offset = static_cast<uint64_t>(afileInfo->get(Indexing::IdxAfileInfo::kOffset));
    // With a valid offset of 500 in the row, a commit at 400 ends here successfully and one at 500
    // goes on; offset 0 ends here whatever the row holds.
    if (offset == 0 || offset < record->GetValidOffset()) return KeskError();

    for (const Indexing::DbView& view : views) {
        if (view.get(Indexing::DbView::kViewId) != kExtentViewId) continue;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            ExtentView* extentView = nullptr;
            KeskError err = app.OpenExtentView(
                kExtentViewId, component.get(Indexing::DbComponent::kComponentId), extentView, true);
            // The first component that fails to open ends the walk, so those after it are not
            // visited.
            if (err.IsError()) return err.Push(IDX_HERE);
            // The validator's answer is not needed here: an extent it misses is found by the
            // validation at the job commit.
            (void)extentView->GetExtentValidator()->CommitExtents(afileId);
        }
    }
    return KeskError();
}

}  // namespace I2
