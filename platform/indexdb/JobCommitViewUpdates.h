// The updates a job's commit makes to the views of an index database once the job's items are
// in: versions for the parent folders the job's items were added under, the application size of
// the volumes whose data is kept as extents, the size an extent view holds, the cataloged mark of
// a delayed-catalog image, and the flush of a view's search accelerators.
//
// Free functions over the views' tables; the caller owns the views. Thread rules: those of the
// views (one thread at a time; the playback lane of the database serialises commits).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class CommonView;
class DbView;
class ExtentView;
class FSView;

// Answers, for the walk up from a job's versions, whether a folder has a version no image has ended,
// where the caller reads each folder's versions anyway (the commit's folder sizes): the walk then
// reads only the folder's own row, not its versions a second time. A folder answered false gets a
// version of the job right after, so an answer false must not be kept by the caller.
class FolderLiveVersions {
public:
    virtual ~FolderLiveVersions() = default;
    virtual KeskError HasLiveVersion(uint32_t nodeId, bool& live) = 0;
    // Adds to parents the parent of every version born in the job, where the caller read the job's
    // versions anyway: the walk then does not read them again. false, with parents as they were,
    // when the caller cannot tell them all.
    virtual bool ParentsOfJobVersions(std::set<uint32_t>& /*parents*/) { return false; }
};

// Every folder above a version born in imageId that has no live version gets one, born in imageId:
// a folder version (flag 0x1) modified and ordered at endTime, its data in the job's first archive
// file (the smallest of archiveFileIds, 0 when there is none), application size 0 until folder
// sizes are computed. Folders that have a live version keep it as it is. Without these versions a
// point-in-time browse of the job would not see the folders that only the job's items created.
// The walk up stops at the root and never visits a folder twice, so a damaged parent chain cannot
// loop. delimiter, caseSensitive and syntheticFull are those of the view and the job; the view's
// stored paths already follow the first two, and a synthetic full gets the same treatment.
// liveVersions, when given, answers whether a folder has a live version, and may name the parents
// of the job's versions (see above).
// REQUIRES: the view is open for write.
KeskError UpdateParentPropertiesOnJobCommit(FSView& view, uint32_t imageId, uint32_t endTime,
                                            const std::vector<uint32_t>& archiveFileIds, char delimiter,
                                            bool caseSensitive, bool syntheticFull,
                                            FolderLiveVersions* liveVersions = nullptr);

// Sets size as the application size of every live container-file version (flag bit 28) whose data
// lies in one of archiveFileIds: the volumes the job backed up as extents. REQUIRES: open for write.
KeskError UpdateExtentVolAppSize(FSView& view, uint64_t size, const std::vector<uint32_t>& archiveFileIds);

// The bytes an extent view holds up to imageId: the size of the newest row of every extent id whose
// archive file belongs to an image up to imageId (0xFFFFFFFF: all). size is set, 0 when none.
KeskError ComputeExtentFolderSize(ExtentView& view, uint32_t imageId, uint64_t& size);

// Marks the image committed for catalog (kImageFlagCommittedForCatalog). 2 when there is no such image.
KeskError MarkImageAsCataloged(CommonView& common, uint32_t imageId);

// The view's search indexes are kept with its rows in the store, so nothing is left to write;
// fails with 1001 when the view is not open.
KeskError FlushAccelerators(DbView& view);

}  // namespace I2
