// The commit of a job whose last log a playback run has just played: the entry the driver calls,
// given the job identifier and the stream information of the log; committed is set when the job
// was committed by this call.
//
// Threads: called on the playback run's thread, with the job's database open in the application.
#pragma once

#include <string>

#include "base/KeskError.h"
#include "dbmanager/DbParams.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BackupJobInfo;
class IdxCTreeApp;

KeskError CommitPlayedJob(IdxCTreeApp& app, const std::string& jobIdentifier, Indexing::StreamInfo* stream,
                          bool& committed);

// How often a step of playback runs again after a compaction replaced the index under it.
constexpr int kMostReplaysOfReplacedIndex = 3;

// After a failed step on app's open database: whether a transaction of it was refused because a
// compaction had put another file at the index's path since the file was opened. Nothing of the
// step was written; it runs again once ReopenReplacedIndex has opened the new file.
bool IndexWasReplaced(IdxCTreeApp& app);
// Closes app's database (its views were the old file's) and opens the one at the index's path for
// writing, with what the database's cache learnt of the old file's rows forgotten.
KeskError ReopenReplacedIndex(IdxCTreeApp& app, const db_params_t& params);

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
