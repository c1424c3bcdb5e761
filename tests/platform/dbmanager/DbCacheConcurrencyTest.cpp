// Claims on a database cache contended by several threads: exactly one wins, the others see it held.
#include "dbmanager/DbCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace I2;

TEST(DbCacheConcurrencyTest, OneThreadWinsTheUpgradeClaim) {
    DbCache cache("/nowhere", Indexing::DbProps());
    constexpr int kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        std::atomic<int> winners{0};
        std::atomic<int> sawHeld{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                if (cache.CheckAndSetBeingUpgraded()) {
                    ++winners;
                } else if (cache.IsBeingUpgraded()) {
                    ++sawHeld;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(sawHeld.load(), kThreads - 1);
        cache.ClearBeingUpgraded();
        EXPECT_FALSE(cache.IsBeingUpgraded());
    }
}
