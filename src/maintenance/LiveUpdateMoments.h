// The moment of an erase at which a test may stop the process: a version has just been flagged
// (count: how many this erase flagged so far), before the erase's changes are committed. The hook
// runs on the erase's thread; without one nothing happens.
// Threads: set the hook before the erase starts.
#pragma once

#include <cstdint>

namespace I2 {

using EraseFlaggedHook = void (*)(uint64_t count);
void SetEraseFlaggedHook(EraseFlaggedHook hook);

}  // namespace I2
