// PostCommitStubResolution is the step a job's commit runs, once its index changes are committed,
// to resolve the stubs the job may have left dangling. The stub subsystem registers it (the write
// road knows nothing of stubs); with none registered a commit resolves nothing.
// Threads: Register runs once, at the library's registration, before any commit; Run may then be
// called from any number of committing workers at once.
#pragma once

#include <atomic>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class IdxFSApp;

class PostCommitStubResolution {
public:
    // The step: resolves the application's potentially dangling stubs whose data may lie in the
    // committed job's archive files.
    using Step = KeskError (*)(IdxFSApp& app, const std::vector<unsigned int>& archiveFileIds);

    static void Register(Step step);

    // Runs the registered step; no error when none is registered.
    static KeskError Run(IdxFSApp& app, const std::vector<unsigned int>& archiveFileIds);

private:
    static std::atomic<Step> s_step;
};

}  // namespace I2
