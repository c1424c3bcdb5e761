/*
 * Finds a job's image and archive-file rows through table cursors of the common view and changes
 * their flags, state and end time. Changes that may span several rows go through InTransaction, so
 * a job's failure or hard commit is stored whole or not at all, while EndImage updates its one row
 * without opening a transaction. The committed flag that EndImage sets steers the other methods:
 * HandleFailedJob passes over images that carry it, and IsJobCommitted and HardCommitJob act on
 * those alone. Counting current items is handed on to the common view.
 */
#include "playback/JobImages.h"

#include "indexdb/ImageValidation.h"

#include "base/Clock.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"

namespace I2 {

namespace {

// The error code is 5 whatever the store answered; the store's own status survives only in the
// message text.
KeskError WriteFailure(const FXCodeLocation& where, const char* what, uint32_t id, int status) {
    return FXErrorUtil::ErrorErrNo(where, 5, "Failed to update %s [%u], status [%d]", what, id, status);
}

}  // namespace

// Begin, change and Commit run in this order, each only if the one before succeeded, and the first
// error is the one returned. The change must therefore report every failed write, or the unit
// would be committed without it.
template <typename Change>
KeskError JobImages::InTransaction(Change change) {
    if (!m_common.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Common view has no store");
    IndexTransaction unit(m_common.GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsSuccess()) err = change();
    if (err.IsSuccess()) err = unit.Commit();  // a failed change is dropped whole by the guard
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The bit is masked off before the lookup, so types 0x802 and 0x002 find the same image.
uint32_t JobImages::GetImageId(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType) {
    return m_common.GetImageId(jobId, orbinNumber, backupType & ~kBackupTypeAdmitIntoCommittedImage);
}

// Walks the archive-file table from id 1 and keeps the rows of the image, so the cost grows with
// the whole table, not with the image. An image without archive files gives an empty list and
// success.
KeskError JobImages::GetAfileIdsOfImage(uint32_t imageId, std::vector<unsigned int>& afileIds) {
    afileIds.clear();
    ArchiveFileTableCursor* cursor = m_common.GetArchiveFileTable()->ScanByAfileId(1);
    if (cursor == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to scan archive files of image [%u]", imageId);
    for (; cursor->IsOK(); ++(*cursor)) {
        if (cursor->GetImageId() == imageId) afileIds.push_back(cursor->GetAfileId());
    }
    return KeskError();
}

uint32_t JobImages::EndImage(const BackupJobInfo& job) {
    const uint32_t imageId = GetImageId(job.GetJobId(), job.GetOrbinNumber(), job.GetBkpType());
    if (imageId == 0) return 0;
    ImageTableCursor* cursor = m_common.GetImageTable()->SearchByImageId(imageId, kCompareExact);
    if (cursor == nullptr || !cursor->IsOK()) return 0;
    // The new flags are added to those already stored, so marks set earlier on the image are kept.
    uint32_t flags = cursor->GetFlags() | kImageFlagCommitted;
    // A delayed-catalog image stays open for its catalog until it is marked cataloged.
    if (!job.isContainsDelayedCatalogFlag()) flags |= kImageFlagCommittedForCatalog;
    cursor->SetFlags(flags);
    cursor->SetEndTime(static_cast<uint32_t>(Utils::Clock::Now()));
    return cursor->UpdateRecord() == 0 ? imageId : 0;
}

KeskError JobImages::HandleFailedJob(uint64_t jobId, uint32_t orbinNumber) {
    std::vector<uint32_t> failedImages;
    // Type 0 with the next-up comparison lands on the job's first image whatever its type, and the
    // walk ends at the first row of another job or orbin number. For job 7, orbin number 1, rows
    // (7,1,1) and (7,1,2) are visited and (7,2,1) stops it.
    ImageTableCursor* image = m_common.GetImageTable()->SearchByJobOrbinNumberType(jobId, orbinNumber, 0, kCompareNextUp);
    for (; image != nullptr && image->IsOK() && image->GetJobId() == jobId && image->GetOrbinNumber() == orbinNumber;
         ++(*image)) {
        // A committed image holds a finished job's data: a late failure notice does not undo it.
        if ((image->GetFlags() & kImageFlagCommitted) == 0) failedImages.push_back(image->GetImageId());
    }
    // With nothing uncommitted, or no image at all, the call succeeds without opening a
    // transaction.
    if (failedImages.empty()) return KeskError();

    return InTransaction([&]() -> KeskError {
        for (uint32_t imageId : failedImages) {
            std::vector<unsigned int> afileIds;
            KeskError err = GetAfileIdsOfImage(imageId, afileIds);
            if (err.IsError()) return err.Push(IDX_HERE);
            for (unsigned int afileId : afileIds) {
                ArchiveFileTableCursor* afile = m_common.GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
                // An archive file whose row cannot be found is passed over, whereas a failed write
                // below ends the change and rolls back the marks already made.
                if (afile == nullptr || !afile->IsOK()) continue;
                // Or-ing the flag in keeps the other index flags and makes a repeated failure
                // notice harmless; the cast is needed because the operation widens the 16-bit
                // flags to int.
                afile->SetIdxFlags(static_cast<uint16_t>(afile->GetIdxFlags() | kAfileIdxFlagFailed));
                const int status = afile->UpdateRecord();
                if (status != 0) return WriteFailure(IDX_HERE, "archive file", afileId, status);
            }
        }
        return KeskError();
    });
}

KeskError JobImages::CountCurrentItems(uint32_t ending, uint64_t& count) {
    KeskError err = m_common.CountCurrentItems(ending, count);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError JobImages::UpdateCurrentItemCount(uint32_t ending) {
    KeskError err = m_common.UpdateCurrentItemCount(ending);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The outputs are written only when a committed image is found. With none, the call still succeeds
// and leaves both as they were, so the caller must set committed to false beforehand.
KeskError JobImages::IsJobCommitted(uint64_t jobId, uint32_t orbinNumber, bool& committed, uint32_t& state) {
    ImageTableCursor* image = m_common.GetImageTable()->SearchByJobOrbinNumberType(jobId, orbinNumber, 0, kCompareNextUp);
    if (image == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to search images of job [%llu]",
                                                         static_cast<unsigned long long>(jobId));
    for (; image->IsOK() && image->GetJobId() == jobId && image->GetOrbinNumber() == orbinNumber; ++(*image)) {
        // Skipping comes before the validation check, so a validation mark on an uncommitted image
        // is no error here.
        if ((image->GetFlags() & kImageFlagCommitted) == 0) continue;
        // A job whose extents failed validation is not to be read as committed.
        if ((image->GetFlags() & kImageFlagExtentValidationFailed) != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1014, "Extent validation failed.");
        }
        // The first committed image decides; later images of the job are not looked at, not even
        // for a validation mark.
        committed = true;
        state = image->GetState();
        return KeskError();
    }
    return KeskError();
}

// Updates the rows while walking them, changing only the state and not the job or orbin number the
// loop tests. A job without a committed image is a success that writes nothing.
KeskError JobImages::HardCommitJob(const BackupJobInfo& job) {
    const uint64_t jobId = job.GetJobId();
    const uint32_t orbinNumber = job.GetOrbinNumber();
    return InTransaction([&]() -> KeskError {
        ImageTableCursor* image =
            m_common.GetImageTable()->SearchByJobOrbinNumberType(jobId, orbinNumber, 0, kCompareNextUp);
        for (; image != nullptr && image->IsOK() && image->GetJobId() == jobId &&
               image->GetOrbinNumber() == orbinNumber;
             ++(*image)) {
            if ((image->GetFlags() & kImageFlagCommitted) == 0) continue;
            image->SetState(kImageStateHardCommitted);
            const int status = image->UpdateRecord();
            if (status != 0) return WriteFailure(IDX_HERE, "image", image->GetImageId(), status);
        }
        return KeskError();
    });
}

}  // namespace I2
