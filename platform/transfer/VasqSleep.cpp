#include "transfer/VasqSleep.h"
#include "base/Mutex.h"

#include <chrono>
#include <mutex>
#include <thread>

using I2::Mutex;
using I2::MutexLock;

namespace {
Mutex g_sleepMutex;
std::function<void(unsigned)>& TestSleep() {
    static auto* sleep = new std::function<void(unsigned)>();
    return *sleep;
}
}  // namespace

void VASQSLEEP_InTeRnAl(unsigned milliseconds, const FXCodeLocation& /*caller*/) {
    std::function<void(unsigned)> replacement;
    {
        MutexLock lock(g_sleepMutex);
        replacement = TestSleep();
    }
    if (replacement) {
        replacement(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace I2::Utils {
void SetSleepForTests(std::function<void(unsigned milliseconds)> sleep) {
    MutexLock lock(g_sleepMutex);
    TestSleep() = std::move(sleep);
}
}  // namespace I2::Utils
