// The playback counters of each backup job, added up log by log: the driver adds the counters of
// every log it plays (played or failed), the job commit reads the totals for its summary, the
// job-statistics row and the playback statistics, and forgets them once the job has ended.
//
// Process-wide, keyed by the job identifier; every operation is thread-safe.
#pragma once

#include <string>

#include "core/CoreRecords.h"

namespace I2 {

class PlayBackJobTotals {
public:
    // Adds counters to the totals of the job.
    static void UpdatePlayBackDebugInfo(const std::string& jobIdentifier, const PlayBackDebugInfo& counters);
    // A copy of the job's totals; all 0 for a job with none.
    static PlayBackDebugInfo GetPlayBackDebugInfo(const std::string& jobIdentifier);
    // Forgets the job's totals; harmless when there are none.
    static void Forget(const std::string& jobIdentifier);
};

}  // namespace I2
