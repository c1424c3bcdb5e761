// The job commit is not built yet: a playback run that reaches the last log of a job fails with
// 150 here, and the job stays uncommitted, until the commit replaces this file.
#include "core/NotSupportedYet.h"
#include "playback/PlayedJobCommit.h"

namespace I2 {

KeskError CommitPlayedJob(IdxCTreeApp&, const std::string&, Indexing::StreamInfo*, bool& committed) {
    committed = false;
    return NotSupportedYet(IDX_HERE, "CommitJob");
}

}  // namespace I2

namespace I2 {

KeskError ProcessJobCommitFile(IdxCTreeApp&, Indexing::StreamInfo*, const std::string&) {
    return NotSupportedYet(IDX_HERE, "ProcessJobCommit");
}

}  // namespace I2
