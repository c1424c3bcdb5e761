#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TestWorker.h"
#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/KeskSemaphore.h"
#include "core/ConfigKeys.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {
namespace {

class SessionCacheConcurrencyTest : public ::testing::Test {
protected:
    void TearDown() override {
        SessionCacheManager::UnparkCleanupThreadForTests();
        CloseCacheForSession("");
        Utils::ConfigLoader::ClearOverrides();
    }
};

// Requests of a session and of its fan-out workers (whose ids begin with the session's) take,
// use and give back their caches while others close them and the clean-up thread runs between
// every few operations. A cache deleted while in use shows under the sanitizers; in the end every
// closed cache must be gone.
TEST_F(SessionCacheConcurrencyTest, CachesInUseSurviveClosesAndCleanupAndAllAreFreedInTheEnd) {
    Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_CLEANUP_SLEEPTIME, 1);
    Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_IDLE_TIME, 0);
    SessionCacheManager::UnparkCleanupThreadForTests();

    const std::vector<std::string> ids = {"S", "S_0", "S_1", "S_0_internalFind"};
    const BROWSE_REQ_OPTYPE operations[] = {BROWSE_OP_BROWSE, BROWSE_OP_FILTERED_BROWSE, BROWSE_OP_RESTORE};
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> wrongCaches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string& id = ids[(t + round) % ids.size()];
                if (t % 4 == 3 && round % 5 == 0) {
                    CloseCacheForSession(round % 10 == 0 ? "S" : "S_0");
                    continue;
                }
                SessionCache* cache = nullptr;
                const int taken = GetCacheForSession(id, operations[round % 3], cache, true);
                if (taken != 0 && taken != 1) {
                    ++wrongCaches;
                    continue;
                }
                // The request's operations fetch the cache again; a close in between may make
                // a new one, which this request then holds as well.
                SessionCache* again = nullptr;
                (void)GetCacheForSession(id, operations[round % 3], again, false);
                QPathCache* qpath = nullptr;
                if (cache->GetQPathCache("/", "q" + std::to_string(round % 3), "", qpath, true) == 0 &&
                    qpath->GetName().rfind(id + "_", 0) != 0) {
                    ++wrongCaches;
                }
                // Touch the cache while held: a cache freed under its holder shows here under the
                // sanitizers. Only read: requests sharing a session share its filters too.
                const volatile uint32_t fromTime = cache->getVersionFilter().fromTime;
                (void)fromTime;
                std::this_thread::yield();
                if (cache->GetSessionId() != id) ++wrongCaches;
                round % 2 ? ReleaseCacheForSession(id) : ReleaseCacheForSessionAndMarkAsNotNeeded(id);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongCaches.load(), 0);

    EXPECT_EQ(CloseCacheForSession("S"), 0);
    SessionCacheManager::ParkCleanupThreadForTests();
    SessionCacheManager::RunCleanupPassForTests();
    EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), 0u);
    EXPECT_EQ(SessionCacheManager::FailureListSizeForTests(), 0u) << "a closed cache was never freed";
}

// The clean-up thread only idles between its passes: a fake clock a test holds still stays still
// while the thread runs beside it, however often it passes (a process's later suites played their
// jobs at times that had run on by minutes).
TEST_F(SessionCacheConcurrencyTest, TheRunningCleanupLeavesAFakeClockStill) {
    Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_CLEANUP_SLEEPTIME, 1);
    SessionCacheManager::ParkCleanupThreadForTests();  // starts the thread
    SessionCacheManager::UnparkCleanupThreadForTests();
    constexpr time_t kStart = 1700000000;
    Utils::FakeClock clock(kStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Utils::Clock::Now(), kStart);
    EXPECT_EQ(clock.SleptMs(), 0);
}

// The bounded waits give up after gMaxWaitTimeforlock while another thread holds the lock; the
// setting is cut to a fraction of a second for the test.
TEST_F(SessionCacheConcurrencyTest, BoundedWaitsAnswerMinusThreeWhileAnotherThreadHoldsTheLock) {
    Utils::ConfigLoader::SetOverride(CONFIGID_SORT_CACHE_MAX_LOCK_WAIT_TIME, 100);
    Utils::ConfigLoader::ResetOncePerProcessReads();
    SessionCacheManager::ParkCleanupThreadForTests();
    ASSERT_EQ(gMaxWaitTimeforlock, 100);
    Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_IDLE_TIME, 0);

    SessionCache* cache = nullptr;
    ASSERT_EQ(GetCacheForSession("bounded", BROWSE_OP_FIND, cache, true), 1);
    IdxTest::TestWorker holder;

    holder.Run([] { ASSERT_TRUE(SessionCacheManager::RegistryLockForTests().Wait().IsSuccess()); });
    EXPECT_EQ(ReleaseCacheForSession("bounded"), -3);
    EXPECT_EQ(ReleaseCacheForSessionAndMarkAsNotNeeded("bounded"), -3);
    holder.Run([] { SessionCacheManager::RegistryLockForTests().Release(); });
    SessionCacheManager::RunCleanupPassForTests();
    EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), 1u) << "a timed-out release gave the cache up";

    holder.Run([cache] { cache->Lock(); });
    QPathCache* qpath = nullptr;
    EXPECT_EQ(cache->GetQPathCache("/", "q", "", qpath, true), -3);
    EXPECT_EQ(qpath, nullptr);
    EXPECT_EQ(cache->ClearAll(), -3);
    holder.Run([cache] { cache->Release(); });
    EXPECT_EQ(cache->GetQPathCache("/", "q", "", qpath, true), 0);
    EXPECT_EQ(ReleaseCacheForSession("bounded"), 0);
}

}  // namespace
}  // namespace I2
