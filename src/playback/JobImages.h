// JobImages answers and changes what the common view keeps of a backup job's images for the job's
// end: the job's image, the archive files recorded for an image, the end of an image (committed),
// the failure of a job's uncommitted images, and the committed-job query and
// hard commit of the maintenance requests.
//
// An image's commit state lives in its flags (kImageFlagCommitted, kImageFlagCommittedForCatalog); its state column says whether
// the job was hard-committed (kImageStateHardCommitted). A failed job's archive files carry the
// failed index flag, so that browse and restore stop using their data.
//
// Ownership: borrows the common view of the caller's open database. Thread rules: those of the view
// (one thread at a time).
#pragma once

#include <cstdint>
#include <vector>

#include "base/KeskError.h"
#include "indexdb/ImageValidation.h"  // kImageStateHardCommitted

namespace I2 {

class BackupJobInfo;
class CommonView;

class JobImages {
public:
    explicit JobImages(CommonView& common) : m_common(common) {}

    // The image of the job's backup type (bit 0x800 left out); 0 when there is none.
    uint32_t GetImageId(uint64_t jobId, uint32_t orbinNumber, uint32_t backupType);
    // The ids of the archive files recorded for the image, ascending.
    KeskError GetAfileIdsOfImage(uint32_t imageId, std::vector<unsigned int>& afileIds);
    // Marks the job's image committed (and, unless the job's catalog comes later, committed for
    // catalog) and stamps its end time; the image id, 0 when the job has no image or the write failed.
    uint32_t EndImage(const BackupJobInfo& job);

    // Marks the archive files of the job's uncommitted images failed, in one transaction.
    KeskError HandleFailedJob(uint64_t jobId, uint32_t orbinNumber);
    // Whether an image of the job is committed, with the state of the first committed one; 1014
    // "Extent validation failed." when that image failed a data validation of its extents.
    KeskError IsJobCommitted(uint64_t jobId, uint32_t orbinNumber, bool& committed, uint32_t& state);
    // Gives the job's committed images the hard-committed state, in one transaction.
    KeskError HardCommitJob(const BackupJobInfo& job);

    // The items of the database that are current once the image `ending` has ended: the nodes of
    // its file-system views (the top folder of each left out: it only holds what was backed up)
    // with a version that counts and is not ended by a death that counts.
    // An image counts once it has ended; a version when its image counts and it belongs to an
    // archive file that did not fail; a death when its image counts. Whatever failed or was killed
    // before is thus left out, and an item is counted once however often it was sent.
    KeskError CountCurrentItems(uint32_t ending, uint64_t& count);
    // The count of current items brought up to date inside the commit's unit of `ending`.
    KeskError UpdateCurrentItemCount(uint32_t ending);

private:
    // Runs change inside one store transaction; a failure rolls everything back.
    template <typename Change>
    KeskError InTransaction(Change change);

    CommonView& m_common;
};

}  // namespace I2
