// The folder sizes of a file-system view brought up to date at a job's commit from what the job
// changed, instead of from a scan of the whole view.
//
// After a full computation (or this road) the view keeps a basis in the index: the archive files
// the sizes were counted in, the highest version and image ids, and the images still open with the
// count of versions each had ended. At the next commit the basis tells whether only the committing
// job changed what a full computation counts: the same archive files plus the job's own, no new
// version or image but the job's, and no open image that ended more versions since. When it holds,
// the job's versions (born since the basis) and the versions it ended give, node by node, the size
// each parent folder gained or lost; the changes are carried up the parent links and added to the
// stored totals. The result is what a full computation would write. When the basis does not hold
// (an archive file failed or aged, a new cycle began, another job changed the view, no basis kept),
// the caller runs the full computation and keeps a new basis.
//
// Thread rules: the commit's worker, under the database's job-end lock, inside the commit's unit.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"

namespace I2 {

class CommonView;
class FSView;
class IdxFSApp;

// Updates view's folder sizes for the commit of imageId, whose archive files are jobAfiles, where
// latestCycle are the archive files a full computation would count. applied is false, with nothing
// written, when the basis does not hold.
KeskError UpdateFolderSizesOfJob(IdxFSApp& app, EvDebug& logger, FSView& view, uint32_t imageId,
                                 const std::vector<unsigned int>& jobAfiles, const std::set<unsigned int>& latestCycle,
                                 bool& applied);

// Keeps the basis of sizes now exact for latestCycle, at the commit of imageId.
KeskError KeepFolderSizeBasis(FSView& view, uint32_t imageId, const std::set<unsigned int>& latestCycle);

}  // namespace I2
