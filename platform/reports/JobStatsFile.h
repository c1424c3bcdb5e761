// JobStatsFile names the job-statistics report of an index database ("JobStats.csv" in the
// database directory, rows of JobStatsRecord under a header line) and marks rows of it in place:
// data aging marks the jobs whose data aged away as invalid. The rows are written by the
// playback's report (JobStatsReport); this file only rewrites them.
//
// Threads: a rewrite replaces the file whole (a new file renamed over it), so a reader sees the
// old rows or the new ones; rewrites of one file must not run at once (aging of one database runs
// one request at a time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class JobStatsFile {
public:
    static constexpr const char* kFileName = "JobStats.csv";
    // Status bit of a row whose job is invalid: every archive file of the job has aged. The other
    // bits of the status stay as the commit wrote them.
    static constexpr int32_t kStatusJobInvalid = 0x10;

    // Marks the rows of jobIds in directory's report invalid. Nothing is written when no row
    // changes (an empty list, rows marked already). 2 when the report does not exist; a line that
    // does not parse as a row is kept as it is.
    static KeskError SetInvalidJobs(const std::string& directory, const std::vector<uint64_t>& jobIds);
};

}  // namespace I2
