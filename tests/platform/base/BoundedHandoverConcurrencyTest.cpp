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
    struct Case {
        size_t bound;
        size_t wakeAtRoom;
    };
    for (const Case& c : {Case{1, 1}, Case{3, 1}, Case{4, 2}, Case{4, 4}}) {
        const size_t bound = c.bound;
        SCOPED_TRACE("bound " + std::to_string(bound) + ", a waiting giver woken at room " + std::to_string(c.wakeAtRoom));
        constexpr size_t kItems = 40;
        Handover handover(bound, c.wakeAtRoom);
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

// Several givers wait for room while several takers empty the handover: where a take wakes the
// givers only once enough room is free, none may be left asleep with room to give into, and every
// item arrives once, each giver's in its order.
TEST(BoundedHandoverConcurrencyTest, GiversWokenOnlyAtARoomOfSeveralAllGiveEveryItemOnce) {
    constexpr size_t kGivers = 3;
    constexpr size_t kTakers = 2;
    constexpr size_t kItemsEach = 2000;
    for (size_t wakeAtRoom : {size_t{1}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE("woken at room " + std::to_string(wakeAtRoom));
        Handover handover(5, wakeAtRoom);
        std::atomic<size_t> giversDone{0};
        std::vector<std::thread> givers;
        for (size_t g = 0; g < kGivers; ++g) {
            givers.emplace_back([&, g] {
                for (size_t n = 0; n < kItemsEach; ++n) {
                    ASSERT_TRUE(handover.Give(std::make_unique<std::string>(std::to_string(g) + " " + std::to_string(n))));
                }
                if (++giversDone == kGivers) handover.Close();
            });
        }
        std::vector<std::vector<std::string>> taken(kTakers);
        std::vector<std::thread> takers;
        for (size_t t = 0; t < kTakers; ++t) {
            takers.emplace_back([&, t] {
                std::unique_ptr<std::string> item;
                while (handover.Take(item)) taken[t].push_back(*item);
            });
        }
        for (std::thread& giver : givers) giver.join();
        for (std::thread& taker : takers) taker.join();
        // Each taker sees each giver's items in the order given.
        std::vector<size_t> count(kGivers, 0);
        for (const std::vector<std::string>& items : taken) {
            std::vector<long> last(kGivers, -1);
            for (const std::string& item : items) {
                const size_t giver = std::stoul(item.substr(0, item.find(' ')));
                const long n = std::stol(item.substr(item.find(' ') + 1));
                ASSERT_LT(giver, kGivers);
                EXPECT_LT(last[giver], n) << item;
                last[giver] = n;
                ++count[giver];
            }
        }
        for (size_t g = 0; g < kGivers; ++g) EXPECT_EQ(kItemsEach, count[g]) << "giver " << g;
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
