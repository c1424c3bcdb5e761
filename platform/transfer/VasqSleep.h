// The sleep of the upload retries: milliseconds on the calling thread. Tests put a function of
// their own in its place (SetSleepForTests), so that retries are counted without waiting; null
// puts the real sleep back. Thread-safe.
#pragma once

#include <functional>

#include "base/KeskError.h"

void VASQSLEEP_InTeRnAl(unsigned milliseconds, const FXCodeLocation& caller);

namespace I2::Utils {
void SetSleepForTests(std::function<void(unsigned milliseconds)> sleep);
}  // namespace I2::Utils
