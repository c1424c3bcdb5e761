/*
 * Tests the semaphore, the two kinds of lock, the thread wrapper and the replaceable clock. The
 * lock tests let one thread hold a lock while another tries it without waiting, since a thread
 * that already holds one of these locks would simply get it again. Promises put the threads in a
 * known order, so that the outcomes do not depend on sleeps.
 */
#include "base/CStopWatch.h"
#include "base/Clock.h"
#include "base/IdxNamedMutex.h"
#include "base/KeskCriticalSection.h"
#include "base/KeskSemaphore.h"
#include "base/KeskThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using I2::Utils::Clock;
using I2::Utils::FakeClock;
using I2::Utils::IdxNamedMutexLock;

TEST(KeskSemaphore, TimedWaitFailsWithoutAUnitAndSucceedsOnceOneIsReleased) {
    KeskSemaphore semaphore(1);
    // Takes the single unit, which leaves the count at 0 for the timed wait that follows.
    ASSERT_TRUE(semaphore.Wait().IsSuccess());

    KeskError timedOut = semaphore.Wait(30);
    EXPECT_TRUE(timedOut.IsError());
    EXPECT_EQ(timedOut.GetErrNo(), KeskSemaphore::kTimedOutErrNo);
    EXPECT_EQ(semaphore.GetCount(), 0);  // the failed wait took nothing

    std::promise<void> waiting;
    std::thread releaser([&] {
        waiting.get_future().wait();
        semaphore.Release();
    });
    waiting.set_value();
    // The release may come before or after this wait begins. Both orders pass, because a released
    // unit is counted until someone takes it.
    EXPECT_TRUE(semaphore.Wait(10000).IsSuccess());
    releaser.join();
    EXPECT_TRUE(semaphore.Wait(0).IsError());
    semaphore.Release();
    EXPECT_TRUE(semaphore.Wait(0).IsSuccess());
}

TEST(IdxNamedMutexLock, OneNameIsOneLockAcrossThreads) {
    const std::string name = "Group:Db_valdata";
    // held tells the main thread that the lock is taken; letGo keeps the holder inside its scope,
    // and so the lock taken, until the attempts below have been made.
    std::promise<void> held;
    std::promise<void> letGo;
    std::shared_future<void> letGoFuture = letGo.get_future().share();
    std::thread holder([&] {
        IdxNamedMutexLock lock(name, -1);
        EXPECT_TRUE(lock.isLocked());
        held.set_value();
        letGoFuture.wait();
    });
    held.get_future().wait();

    // The temporary lock lives only to the end of the statement, so an attempt that succeeded
    // would leave nothing locked for the next line.
    EXPECT_FALSE(IdxNamedMutexLock(name, 0).isLocked());
    EXPECT_FALSE(IdxNamedMutexLock(name, 1).isLocked());           // a real wait that runs out
    EXPECT_TRUE(IdxNamedMutexLock("Group:Other_valdata", 0).isLocked());  // other names are free

    std::atomic<bool> gotIt{false};
    std::thread waiter([&] {
        IdxNamedMutexLock lock(name, -1);  // waits until the holder ends
        gotIt = lock.isLocked();
    });
    letGo.set_value();
    holder.join();
    waiter.join();
    EXPECT_TRUE(gotIt);
    EXPECT_TRUE(IdxNamedMutexLock(name, 0).isLocked());  // released by the waiter's scope
}

TEST(IdxNamedMutexLock, TheHoldingThreadMayTakeItAgain) {
    IdxNamedMutexLock outer("dbpath", 30);
    ASSERT_TRUE(outer.isLocked());
    // A wait of 0 succeeds here only because this thread is already the owner; the same call on
    // another thread fails below.
    IdxNamedMutexLock inner("dbpath", 0);
    EXPECT_TRUE(inner.isLocked());
    std::thread other([] { EXPECT_FALSE(IdxNamedMutexLock("dbpath", 0).isLocked()); });
    other.join();
}

TEST(KeskCriticalSection, IsReentrantAndExcludesOtherThreads) {
    KeskCriticalSection section;
    KeskCriticalSectionLock outer(section);
    // Taken again where re-entry happens, in a function the holder calls.
    [&section] {
        KeskCriticalSectionLock inner(&section);
        std::thread other([&] { EXPECT_FALSE(section.TryEnter()); });
        other.join();
    }();
    // The inner lock has gone out of scope, but leaving once must not free a section that was
    // entered twice.
    std::thread other([&] { EXPECT_FALSE(section.TryEnter()); });  // still held once
    other.join();
}

namespace {
void* RecordThreadId(void* argument) {
    static_cast<std::promise<uint64_t>*>(argument)->set_value(KeskThread::getCurrentThreadID());
    return nullptr;
}
}  // namespace

TEST(KeskThread, RunsTheRoutineOnAnotherThread) {
    std::promise<uint64_t> seen;
    KeskThread thread;
    ASSERT_TRUE(thread.createThread(RecordThreadId, &seen).IsSuccess());
    // The object already has a thread, so the second call is refused. If the routine ran again, it
    // would set the same promise twice, which throws.
    EXPECT_EQ(thread.createThread(RecordThreadId, &seen).GetErrNo(), 17);
    EXPECT_NE(seen.get_future().get(), KeskThread::getCurrentThreadID());
    thread.join();
    EXPECT_EQ(KeskThread().createThread(nullptr, nullptr).GetErrNo(), 22);
}

TEST(Clock, AFakeClockDrivesNowSleepAndStopWatches) {
    CStopWatch watch;
    {
        // Takes the place of the real clock until the end of this block. The watch was created
        // before it and still follows it.
        FakeClock clock(1700000000);
        EXPECT_EQ(Clock::Now(), 1700000000);
        watch.start();
        Clock::SleepMs(1500);
        EXPECT_EQ(watch.milliseconds(), 1500);
        watch.stop();
        clock.Advance(60);  // not running: not counted
        watch.start();
        clock.AdvanceMs(250);
        watch.stop();
        // The two running spans add up across stop and start: 1500 ms + 250 ms = 1750 ms.
        EXPECT_DOUBLE_EQ(watch.seconds(), 1.75);
        // The clock moved by 1.5 s + 60 s + 0.25 s = 61.75 s, and Now drops the fraction.
        EXPECT_EQ(Clock::Now(), 1700000061);
        // Only SleepMs counts as slept time; the two advances do not.
        EXPECT_EQ(clock.SleptMs(), 1500);
        watch.reset();
        EXPECT_EQ(watch.milliseconds(), 0);
    }
    EXPECT_GT(Clock::Now(), 1700000000);  // the real clock again
}
