// Replay of a backup job's deferred-command logs at its commit (see DeferredLogWriter.h for the
// files). Every stream of the job that has deferred logs, in ascending order of its mangled
// stream id: its writer is closed and its files counted, then its files 1..count are read and
// each command of each batch is handed, in order, to the caller's player. Objects other than
// batches are skipped; each file must end with its end-of-log object.
//
// Threads: runs on the committing worker; the job's other workers have finished its logs.
#pragma once

#include <functional>
#include <string>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BackupJobInfo;

// Plays one deferred command of the stream whose mangled id splits into streamId, viewName and
// componentName.
using DeferredCommandPlayer = std::function<KeskError(const std::string& streamId, const std::string& viewName,
                                                      const std::string& componentName, Indexing::IdxCommand& command)>;

// Errors that end the commit (the files cannot be trusted):
//   - a stream without a directory: 1001 "Deferred log path missing for stream id[%s]";
//   - an unreadable count record: its error;
//   - a file the action-log validator refuses (a missing file included): 1001 "This is not a
//     valid action log [%s]";
//   - a file whose objects run out or are damaged before its end-of-log object: 1001 "XML file
//     read error [%s]".
// A command the player fails ends the replay at once ("Deferred logs failed for stream [%s] with
// error [%s]" logged): commandFailed is set and its error returned.
// Files are replayed as they are; the replay neither removes them nor marks them replayed.
KeskError ReplayDeferredLogs(BackupJobInfo& job, const DeferredCommandPlayer& play, bool& commandFailed);

}  // namespace I2
