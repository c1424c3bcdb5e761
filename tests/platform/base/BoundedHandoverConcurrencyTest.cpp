// The bounded handover between two threads: the items arrive whole and in order, a giver never
// runs more than the bound ahead of the taker, and closing or stopping ends every wait of the other
// side, whichever side is waiting when it comes.
#include "base/BoundedHandover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Handover = BoundedHandover<std::unique_ptr<std::string>>;

std::unique_ptr<std::string> ItemNumbered(size_t n) { return std::make_unique<std::string>("item " + std::to_string(n)); }

TEST(BoundedHandoverConcurrencyTest, AGiverNeverRunsMoreThanTheBoundAhead) {
    for (size_t bound : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        constexpr size_t kItems = 40;
        Handover handover(bound);
        std::atomic<size_t> given{0};
        std::thread giver([&] {
            for (size_t n = 0; n < kItems; ++n) {
                if (!handover.Give(ItemNumbered(n))) return;
                ++given;
            }
            handover.Close();
        });
        // The giver has filled the handover before the first take: an unbounded one lets it run on.
        while (given.load() < bound) std::this_thread::yield();

        std::vector<std::string> taken;
        std::unique_ptr<std::string> item;
        while (handover.Take(item)) {
            taken.push_back(*item);
            EXPECT_LE(given.load(), taken.size() + bound);
        }
        giver.join();
        ASSERT_EQ(kItems, taken.size());
        for (size_t n = 0; n < kItems; ++n) EXPECT_EQ("item " + std::to_string(n), taken[n]);
    }
}

// The taker may be waiting on an empty handover when it closes, or start after: it gets every item
// given before the close, then false, and a give after the close is refused.
TEST(BoundedHandoverConcurrencyTest, CloseHandsOnWhatWaitsThenEndsTheTakersWait) {
    for (bool takerFirst : {true, false}) {
        SCOPED_TRACE(takerFirst ? "taker waiting first" : "taker after the close");
        Handover handover(4);
        std::vector<std::string> taken;
        bool endedWithFalse = false;
        auto take = [&] {
            std::unique_ptr<std::string> item;
            while (handover.Take(item)) taken.push_back(*item);
            endedWithFalse = true;
        };
        std::thread taker;
        if (takerFirst) taker = std::thread(take);
        ASSERT_TRUE(handover.Give(ItemNumbered(0)));
        ASSERT_TRUE(handover.Give(ItemNumbered(1)));
        handover.Close();
        auto late = ItemNumbered(2);
        EXPECT_FALSE(handover.Give(late));
        ASSERT_TRUE(late);  // a refused item stays the giver's
        if (!takerFirst) taker = std::thread(take);
        taker.join();
        EXPECT_TRUE(endedWithFalse);
        EXPECT_EQ((std::vector<std::string>{"item 0", "item 1"}), taken);
    }
}

// A giver waiting for room when the taker stops: its give is refused with its item left whole, the
// items that waited are dropped, and nothing more is taken.
TEST(BoundedHandoverConcurrencyTest, StopRefusesTheWaitingGiverAndDropsWhatWaits) {
    constexpr size_t kBound = 2;
    Handover handover(kBound);
    for (size_t n = 0; n < kBound; ++n) ASSERT_TRUE(handover.Give(ItemNumbered(n)));
    std::unique_ptr<std::string> waiting = ItemNumbered(kBound);
    std::atomic<bool> refused{false};
    std::thread giver([&] { refused = !handover.Give(waiting); });
    handover.Stop();
    giver.join();
    EXPECT_TRUE(refused.load());
    ASSERT_TRUE(waiting);
    EXPECT_EQ("item 2", *waiting);
    std::unique_ptr<std::string> item;
    EXPECT_FALSE(handover.Take(item));
    EXPECT_FALSE(item);
    EXPECT_FALSE(handover.Give(ItemNumbered(3)));
}

}  // namespace
