// The clock and the sleep of the system, replaceable for tests. Clock::Now gives wall time in
// seconds since the epoch, Clock::SteadyMs a monotonic millisecond count for measuring
// intervals (CStopWatch), Clock::SleepMs sleeps. While a FakeClock lives, all three use its
// time instead: sleeping advances it at once, and tests move it with Advance. All thread-safe.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/KeskError.h"

namespace I2::Utils {

class Clock {
public:
    static time_t Now();
    static int64_t SteadyMs();
    // Negative or zero sleeps not at all.
    static void SleepMs(int64_t milliseconds);
};

// Installs a fake time for its own life (RAII). REQUIRES: at most one lives at a time.
class FakeClock {
public:
    explicit FakeClock(time_t start);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void Advance(int64_t seconds) { AdvanceMs(seconds * 1000); }
    void AdvanceMs(int64_t milliseconds);
    void Set(time_t now);
    // The total of the sleeps asked for while this clock lived.
    int64_t SleptMs() const;
};

}  // namespace I2::Utils

// The host's sleep: milliseconds, and where it was called from.
void VASQSLEEP_InTeRnAl(int milliseconds, const FXCodeLocation& location);
