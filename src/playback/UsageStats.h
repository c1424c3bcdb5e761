// The two messages a committed job sends to the management server: the backup set's usage
// (App::FSBackupSetUsage) and the job's playback statistics (App::IndexPlaybackStats), each
// through the process's call helper and accepted only when the answer's errorCode is present and 0.
//
// Counters are sent as unsigned 64-bit values: a 32-bit playback counter of 2^31 or more stays
// positive.
//
// Threads: both run on the thread of the job's commit, under the database's job-end lock; they
// keep no state of their own.
#pragma once

#include <cstdint>

#include "base/KeskError.h"

namespace I2 {

class IndexingJobInfo;

// Sends the usage (kind 0: the whole usage) of the job's database. Errors: 22 without a job; the
// helper's failure; 1001 "Received error response while updating 'file system usage update'
// information." when the answer is not an acceptance.
KeskError SendFileSystemUsage(IndexingJobInfo* jobInfo, uint64_t usageBytes);

// Sends the job's playback statistics with rootSize, the same usage. Success and nothing sent
// without a job or for a job that is not a backup job. Errors: the database properties' read
// (nothing sent); the helper's failure; 1001 "Received error response while adding 'index
// playback stats' information." when the answer is not an acceptance.
KeskError SendPlaybackStats(IndexingJobInfo* jobInfo, uint64_t rootSize);

}  // namespace I2

namespace I2 {

// Whether jobs of an application type count toward the backup set's quota: the file-system
// applications (Unix, Windows and NAS file systems), whose views hold the files a quota measures.
bool CheckApptypeForQuota(uint64_t appType);

}  // namespace I2
