// The moment of a data aging at which a test may stop the process: the archive files aged in the
// index and the properties written, the job-statistics report not yet. The hook runs on the
// aging's thread; without one nothing happens.
// Threads: set the hook before the aging starts.
#pragma once

namespace I2 {

enum class AgingMoment { kPropertiesWritten };

using AgingMomentHook = void (*)(AgingMoment);
void SetAgingMomentHook(AgingMomentHook hook);

}  // namespace I2
