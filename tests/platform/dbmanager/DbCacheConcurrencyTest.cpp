// Claims on a database cache contended by several threads: exactly one wins, the others see it
// held. Changes of the properties by several threads at once (two job commits, a component's
// creation): none is lost, and the file on disk always reads back with all that was written.
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "indexdb/DbView.h"
#include "support/ActionLogFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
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

namespace {


// A counter of the properties (dbLoad), raised the way a commit raises the index's file total.
int64_t CounterOf(const Indexing::DbProps& props) { return props.get(Indexing::DbProps::kDbLoad); }
void RaiseCounter(Indexing::DbProps& props, int64_t by) {
    props.set(Indexing::DbProps::kDbLoad, CounterOf(props) + by);
}

}  // namespace

TEST(DbCacheConcurrencyTest, ChangesAtOnceAreAllKeptAndTheFileAlwaysReadsBack) {
    IdxTest::ScratchDirectory dir("dbcache-props", true);
    DbCache cache(dir.path(), Indexing::DbProps());
    constexpr int kRounds = 200;
    // The same three threads play every round: the main thread checks the file between rounds.
    std::barrier roundEdge(4);
    KeskError results[3];
    std::vector<std::thread> threads;
    // Two commits: each raises the counter and writes, then writes again at its end.
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                roundEdge.arrive_and_wait();
                results[c] = cache.ChangeDbProps([c](Indexing::DbProps& props) { RaiseCounter(props, c + 1); });
                if (results[c].IsSuccess()) results[c] = cache.UpdateDBPropsOnDisk();
                roundEdge.arrive_and_wait();
            }
        });
    }
    // A component's creation: listed in memory, then written.
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            roundEdge.arrive_and_wait();
            results[2] = cache.AddViewIdComponentId("default*c" + std::to_string(round), kDbViewFS);
            if (results[2].IsSuccess()) results[2] = cache.UpdateDBPropsOnDisk();
            roundEdge.arrive_and_wait();
        }
    });

    std::string firstFault;
    for (int round = 0; round < kRounds; ++round) {
        roundEdge.arrive_and_wait();
        roundEdge.arrive_and_wait();
        if (!firstFault.empty()) continue;  // the threads run every round; report the first fault
        const std::string where = "round " + std::to_string(round) + ": ";
        for (const KeskError& result : results) {
            if (result.IsError()) firstFault = where + result.AsString();
        }
        Indexing::DbProps onDisk;
        KeskError err = Utils::ReadDbPropsFromDisk(dir.path(), onDisk);
        if (firstFault.empty() && err.IsError()) firstFault = where + err.AsString();
        if (firstFault.empty() && CounterOf(onDisk) != 3 * (round + 1)) firstFault = where + "a commit's count is lost";
        if (firstFault.empty() && !(onDisk == cache.GetDbProps())) firstFault = where + "the file lags behind the cache";
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(firstFault, "");
    Indexing::DbView view;
    ASSERT_TRUE(cache.GetViewInfo("default", view));
    EXPECT_EQ(view.get(Indexing::DbView::kComponents).size(), static_cast<size_t>(kRounds));
}
