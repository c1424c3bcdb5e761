// The commit of a job whose last log a playback run has just played: the entry the driver calls,
// given the job identifier and the stream information of the log; committed is set when the job
// was committed by this call.
//
// Threads: called on the playback run's thread, with the job's database open in the application.
#pragma once

#include <string>

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BackupJobInfo;
class IdxCTreeApp;

KeskError CommitPlayedJob(IdxCTreeApp& app, const std::string& jobIdentifier, Indexing::StreamInfo* stream,
                          bool& committed);

}  // namespace I2

namespace I2 {

// Processes a job-commit file of the stream's job (path: the file). Its information is kept in the
// index until the job commits.
KeskError ProcessJobCommitFile(IdxCTreeApp& app, Indexing::StreamInfo* stream, const std::string& path);

// Gives job the job-commit information the index kept for it, with the flags of stream, when the
// job has none yet (its job-commit file was processed before a restart). Nothing kept: nothing
// changes. REQUIRES: the job's database is open in app.
KeskError RestoreJobCommitInfo(IdxCTreeApp& app, BackupJobInfo& job, const Indexing::StreamInfo& stream);

}  // namespace I2
