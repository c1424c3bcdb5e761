// The moments of a compaction at which a test may stop the process: the copy half written (one
// component compacted, the others and the common view not yet), the copy sealed (synced, before
// the files are replaced), the index replaced (the properties not yet written), and the properties
// written. The hook runs on the compaction's thread; without one nothing happens.
// Threads: set the hook before the compaction starts.
#pragma once

namespace I2 {

enum class CompactionMoment { kCopyHalfWritten, kCopySealed, kReplaced, kPropertiesWritten };

using CompactionMomentHook = void (*)(CompactionMoment);
void SetCompactionMomentHook(CompactionMomentHook hook);
void ReachCompactionMoment(CompactionMoment moment);

}  // namespace I2
