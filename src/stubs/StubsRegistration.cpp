/*
 * Hands two small adapters to the registries of post-commit resolution and browse dispatch, which
 * run them later with the application or the browse run they are to work on.
 */
#include "stubs/StubsRegistration.h"

#include <vector>

#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "playback/PostCommitStubResolution.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

KeskError ResolveAfterCommit(IdxFSApp& app, const std::vector<unsigned int>& archiveFileIds) {
    return app.ResolvePotentiallyDanglingStubs(false, archiveFileIds);
}

KeskError RunStubbingCandidates(BrowseOperationRun& run) {
    run.dropAtOnce = true;
    return run.app.FilterStubbingCandidates(run.request, run.handler, run.cache->getVersionFilter());
}

}  // namespace

void RegisterStubs() {
    PostCommitStubResolution::Register(ResolveAfterCommit);
    // Both operation codes share one handler, so a request under either gets the same filtering.
    BrowseOperations::Register(BROWSE_OP_STUBBING_CANDIDATES, RunStubbingCandidates);
    BrowseOperations::Register(BROWSE_OP_STUBBING_CANDIDATES_ALT, RunStubbingCandidates);
}

}  // namespace I2
