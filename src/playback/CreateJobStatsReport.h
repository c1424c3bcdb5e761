// CreateJobStatsReport appends the row of a committed backup job to the job-statistics report
// ("JobStats.csv") of the job's index database: the index size from the database properties, the
// job's playback counters and times, its host, and the root size and status that post-commit
// processing measured.
//
// Threads: the row is built and written under the database cache's job-end processing lock,
// which is re-entrant: post-commit processing calls this while it already holds that lock on the
// same thread. The properties are read before the lock is taken.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class DbCache;
class IndexingJobInfo;
struct PlayBackDebugInfo;

// The directory of the job's index database: the client's index directory, then the job's
// database group and database name.
std::string JobStatsDbDirectory(const IndexingJobInfo& jobInfo);

// Appends the job's row. counters: the job's accumulated playback counters. status: 0 when the
// backup-set usage was computed for every component, 2 when not. Errors: 22 when jobInfo is not a
// backup job's or dbCache is null; the properties read's error when the database directory holds
// no readable properties (no file is touched); the report's open or write error.
// REQUIRES: dbCache is the cache of the job's database.
KeskError CreateJobStatsReport(IndexingJobInfo* jobInfo, const PlayBackDebugInfo& counters, DbCache* dbCache,
                               uint64_t rootSize, uint8_t status);

}  // namespace I2
