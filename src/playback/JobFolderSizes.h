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
// The folders' versions are read once for both the sizes and the commit's parent-folder pass,
// which runs first: begun before that pass, the sizes answer it whether a folder has a live version
// from the same read, and are applied after it.
//
// Thread rules: the commit's worker, under the database's job-end lock, inside the commit's unit.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "indexdb/JobCommitViewUpdates.h"

namespace I2 {

class CommonView;
class FSView;
class IdxFSApp;
struct KeptBasis;

// The update of view's folder sizes for the commit of imageId, whose archive files are jobAfiles,
// where latestCycle are the archive files a full computation would count. Owns what it read; the
// view, app and logger are borrowed and must outlive it.
class JobFolderSizes : public FolderLiveVersions {
public:
    JobFolderSizes(IdxFSApp& app, EvDebug& logger, FSView& view, uint32_t imageId,
                   const std::vector<unsigned int>& jobAfiles, const std::set<unsigned int>& latestCycle);
    ~JobFolderSizes() override;
    JobFolderSizes(const JobFolderSizes&) = delete;
    JobFolderSizes& operator=(const JobFolderSizes&) = delete;

    // Whether the basis holds: holds is false, and Apply writes nothing, when it does not. Where it
    // holds, the job's versions are read here, once, for the sizes and the parent-folder pass.
    KeskError Begin(bool& holds);
    // REQUIRES: Begin found the basis holding; nothing but the parent-folder pass (which adds
    // versions only to folders answered false) and the volumes' sizes changed the folders' rows since.
    KeskError HasLiveVersion(uint32_t nodeId, bool& live) override;
    // The parents of the job's versions, read by Begin with the nodes they touch.
    bool ParentsOfJobVersions(std::set<uint32_t>& parents) override;
    // Writes the sizes. applied is false, with nothing written, when the basis does not hold or the
    // job's changes are not ones the stored totals can absorb.
    KeskError Apply(bool& applied);

private:
    class Sizes;
    IdxFSApp& m_app;
    EvDebug& m_logger;
    FSView& m_view;
    uint32_t m_imageId;
    const std::vector<unsigned int>& m_jobAfiles;
    const std::set<unsigned int>& m_latestCycle;
    std::unique_ptr<KeptBasis> m_basis;
    std::unique_ptr<Sizes> m_sizes;  // while the basis holds
};

// Keeps the basis of sizes now exact for latestCycle, at the commit of imageId.
KeskError KeepFolderSizeBasis(FSView& view, uint32_t imageId, const std::set<unsigned int>& latestCycle);

}  // namespace I2
