// The moments of a backup-set split at which a test may stop the process or make a step fail:
// a subclient's work copy half built (its first component split, its properties not written),
// a worker queued (its failure is not looked at), a split worker starting and ending, the work copies all built (the write lock held, nothing
// moved yet), a subclient's work copy about to be moved into the index directory, and every work
// copy moved (the backup-set index not yet removed), a folder-size worker starting, and the split
// giving up its wait for its workers on a stop while some still run. subject names the subclient (its GUID in the
// management server's form) where there is one, else it is empty; lane is the lane a worker was
// queued under (0 where none). A hook's failure fails the step it stands for, as a failure of the
// step itself would. Without a hook nothing happens.
// Threads: set the hook before the split starts and clear it after it ended; it is called from
// the split's workers at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace I2 {

enum class SplitMoment { kWorkCopyHalfBuilt, kWorkerQueued, kWorkerStarted, kWorkerEnded, kWorkCopiesBuilt, kBeforeMove, kMoved,
                         kFolderSizeStarted, kStoppedWithWorkersRunning };

using SplitMomentHook = KeskError (*)(SplitMoment moment, const std::string& subject, int64_t lane);
void SetSplitMomentHook(SplitMomentHook hook);
KeskError ReachSplitMoment(SplitMoment moment, const std::string& subject, int64_t lane = 0);

// How long a split waits between looks at its workers (10 s), and between tries of the write lock
// of its replacement (30 s, through the system's clock and sleep) until it gives up (1800 s).
struct SplitTimings {
    int64_t pollMs = 10000;
    int64_t lockRetryMs = 30000;
    int64_t lockGiveUpSeconds = 1800;
};
SplitTimings GetSplitTimings();
// Tests wait less; the default timings are set back by passing SplitTimings().
void SetSplitTimingsForTests(const SplitTimings& timings);

}  // namespace I2
