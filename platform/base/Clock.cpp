/*
 * Gives wall time, steady time and sleeping from one switchable source. While a FakeClock is
 * installed, all three work on a shared millisecond counter; otherwise they use the system's
 * clocks and a real sleep. The mutex guards the switch and the counters.
 */
#include "base/Clock.h"
#include "base/Mutex.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace I2::Utils {

namespace {

struct ClockState {
    Mutex mutex;
    bool fake GUARDED_BY(mutex) = false;
    int64_t fakeMs GUARDED_BY(mutex) = 0;  // fake wall time in milliseconds since the epoch
    int64_t sleptMs GUARDED_BY(mutex) = 0;
};

ClockState& State() {
    // Allocated once and never deleted, so code that runs during static destruction can still ask
    // for the time.
    static ClockState* state = new ClockState();
    return *state;
}

}  // namespace

time_t Clock::Now() {
    ClockState& state = State();
    {
        // The inner scope releases the lock before the real clock is read; in SleepMs this matters
        // more, as a real sleep would otherwise block every other user of the clock.
        MutexLock lock(state.mutex);
        if (state.fake) return static_cast<time_t>(state.fakeMs / 1000);
    }
    return std::time(nullptr);
}

int64_t Clock::SteadyMs() {
    ClockState& state = State();
    {
        MutexLock lock(state.mutex);
        if (state.fake) return state.fakeMs;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Clock::SleepMs(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    ClockState& state = State();
    {
        MutexLock lock(state.mutex);
        if (state.fake) {
            // A fake sleep returns at once. After FakeClock(100) and SleepMs(1500), fakeMs is
            // 101500, so Now() gives 101, SteadyMs() 101500 and SleptMs() 1500.
            state.fakeMs += milliseconds;
            state.sleptMs += milliseconds;
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The state belongs to the process, not the object: constructing another FakeClock restarts time
// and the slept total for everyone.
FakeClock::FakeClock(time_t start) {
    ClockState& state = State();
    MutexLock lock(state.mutex);
    state.fake = true;
    state.fakeMs = static_cast<int64_t>(start) * 1000;
    state.sleptMs = 0;
}

FakeClock::~FakeClock() {
    ClockState& state = State();
    MutexLock lock(state.mutex);
    state.fake = false;
}

void FakeClock::AdvanceMs(int64_t milliseconds) {
    ClockState& state = State();
    MutexLock lock(state.mutex);
    // Moves time without touching sleptMs, so SleptMs counts only what code asked to sleep.
    state.fakeMs += milliseconds;
}

void FakeClock::Set(time_t now) {
    ClockState& state = State();
    MutexLock lock(state.mutex);
    state.fakeMs = static_cast<int64_t>(now) * 1000;
}

int64_t FakeClock::SleptMs() const {
    ClockState& state = State();
    MutexLock lock(state.mutex);
    return state.sleptMs;
}

}  // namespace I2::Utils

void VASQSLEEP_InTeRnAl(int milliseconds, const FXCodeLocation&) { I2::Utils::Clock::SleepMs(milliseconds); }
