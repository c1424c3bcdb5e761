// Registers what the playback subsystem serves with core's request handlers (core/SubsystemSteps.h):
// the stream worker of a playback request, failing and hard-committing a job, and whether a job is
// committed. Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterPlayback();

}  // namespace I2
