/*
 * Keeps one step in an atomic pointer shared by the process and runs it on request, passing its
 * failure on with this location added.
 */
#include "playback/PostCommitStubResolution.h"

namespace I2 {

std::atomic<PostCommitStubResolution::Step> PostCommitStubResolution::s_step{nullptr};

void PostCommitStubResolution::Register(Step step) { s_step.store(step); }

KeskError PostCommitStubResolution::Run(IdxFSApp& app, const std::vector<unsigned int>& archiveFileIds) {
    const Step step = s_step.load();
    if (step == nullptr) return KeskError();
    KeskError err = step(app, archiveFileIds);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
