/*
 * Fills the playback entries of core's shared step table, mostly with plain functions that forward
 * to the application passed in, handing its result back unchanged.
 */
#include "playback/PlaybackRegistration.h"

#include "core/IdxCTreeApp.h"
#include "core/SubsystemSteps.h"

namespace I2 {

namespace {

KeskError FailJob(IdxCTreeApp& app, Indexing::FailJob* request) { return app.FailJobAndCleanUp(request); }

KeskError HardCommit(IdxCTreeApp& app, Indexing::HardCommitReq* request) { return app.HardCommitJob(request); }

KeskError IsJobCommitted(IdxCTreeApp& app, Utils::data_req& query, bool& committed, ImageState& state) {
    return app.IsJobCommitted(query, committed, state);
}

}  // namespace

void RegisterPlayback() {
    SubsystemSteps& steps = SubsystemSteps::Registered();
    // Needs no forwarding function: the worker takes its application from the queued item.
    steps.playLogFile = &IdxCTreeApp::PlayLogFile;
    steps.failJob = FailJob;
    steps.hardCommit = HardCommit;
    steps.isJobCommitted = IsJobCommitted;
}

}  // namespace I2
