// The playback worker: the pool worker of a queued playback item (an I2::PlayBackMsgParam). It
// makes its own application for the stream's application type and dispatches on the request's
// playback type: an action log to the playback driver, a job-commit file to the job-commit
// processing (after which the database's logs-to-play count is lowered), a directory change is
// ignored. Nothing is answered; failures show in the log, the index and the job's state.
//
// Ownership: takes the item and deletes it (and its handler parameter) on every path.
#pragma once

namespace I2 {

// item: a PlayBackMsgParam*, or null. Returns null.
void* RunPlayBackWorker(void* item);

}  // namespace I2
