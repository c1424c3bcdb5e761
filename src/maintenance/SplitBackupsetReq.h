// SplitBackupsetReq is the work item of one worker of a backup-set split: a split worker (which
// builds one subclient's index) or a folder-size worker (which measures it once in place). The
// preparation makes one per worker and the worker that receives it deletes it; the job
// information and the usage entry are the preparation's, borrowed, and stay valid until every
// worker has ended.
#pragma once

#include <string>

#include "base/BitMappedValue.h"

namespace App {
class FSBackupSetUsage;
}

namespace I2 {

class IndexingJobInfo;

struct SplitBackupsetReq {
    std::string subclientGuid;       // the subclient's GUID in the management server's form
    std::string workDir;             // the split's temporary root (split worker only)
    Utils::BitMappedValue afiles;    // the subclient's archive files (split worker only)
    IndexingJobInfo* jobInfo = nullptr;        // the split job, not owned
    App::FSBackupSetUsage* usage = nullptr;    // the subclient's usage entry (folder-size worker only), not owned
};

}  // namespace I2
