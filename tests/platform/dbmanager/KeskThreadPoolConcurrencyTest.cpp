// The lane pool under load: order and exclusion inside a lane, overlap across lanes, and the
// waiting items of one lane seen, taken and discarded without touching the others.
#include "dbmanager/KeskThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the items of one lane share: how many of them run now, the most that ever ran at once,
// and the order in which they ran (only touched by the lane's own items, which never overlap).
struct LaneLog {
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::vector<int> order;
};

struct LaneItem {
    LaneLog* log;
    int sequence;
};

void* RunLaneItem(void* raw) {
    std::unique_ptr<LaneItem> item(static_cast<LaneItem*>(raw));
    int now = ++item->log->active;
    int seen = item->log->maxActive.load();
    while (now > seen && !item->log->maxActive.compare_exchange_weak(seen, now)) {}
    std::this_thread::yield();
    item->log->order.push_back(item->sequence);
    --item->log->active;
    return nullptr;
}

// A gate that items wait at until the test opens it; the first waiter announces itself.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;

    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool WaitArrived(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct GatedItem {
    Gate* gate;  // null: runs straight through
    std::atomic<int>* ran;
    int id;
};

void* RunGatedItem(void* raw) {
    std::unique_ptr<GatedItem> item(static_cast<GatedItem*>(raw));
    if (item->gate != nullptr) item->gate->Wait();
    ++*item->ran;
    return nullptr;
}

void* OtherWorker(void* raw) { return RunGatedItem(raw); }

std::vector<int> IdsOf(std::vector<void*>& taken) {
    std::vector<int> ids;
    for (void* raw : taken) {
        std::unique_ptr<GatedItem> item(static_cast<GatedItem*>(raw));
        ids.push_back(item->id);
    }
    taken.clear();
    return ids;
}

}  // namespace

TEST(KeskThreadPoolConcurrencyTest, ManyLanesKeepOrderAndExclusion) {
    constexpr int kLanes = 24;
    constexpr int kItemsPerLane = 200;
    KeskThreadPool pool(8);
    std::vector<LaneLog> logs(kLanes);
    std::atomic<int> unkeyedRan{0};

    // Lane 0 is among the keys: it is a lane like any other. Unkeyed items run in between.
    for (int sequence = 0; sequence < kItemsPerLane; ++sequence) {
        for (int lane = 0; lane < kLanes; ++lane) {
            ASSERT_TRUE(pool.doWork(lane * 7919, RunLaneItem, new LaneItem{&logs[lane], sequence}).IsSuccess());
        }
        ASSERT_TRUE(pool.doWork(RunGatedItem, new GatedItem{nullptr, &unkeyedRan, sequence}).IsSuccess());
    }
    pool.WaitForIdle();

    for (int lane = 0; lane < kLanes; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(logs[lane].maxActive.load(), 1);
        ASSERT_EQ(logs[lane].order.size(), static_cast<size_t>(kItemsPerLane));
        for (int sequence = 0; sequence < kItemsPerLane; ++sequence) EXPECT_EQ(logs[lane].order[sequence], sequence);
        EXPECT_EQ(pool.getPendingWorkCount(lane * 7919), 0u);
    }
    EXPECT_EQ(unkeyedRan.load(), kItemsPerLane);
}

TEST(KeskThreadPoolConcurrencyTest, DifferentLanesAndUnkeyedItemsOverlap) {
    // Each item waits until all three have started: that only ends if they run at the same time.
    KeskThreadPool pool(4);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.doWork(0, RunGatedItem, new GatedItem{&gate, &ran, 1}).IsSuccess());
    ASSERT_TRUE(pool.doWork(42, RunGatedItem, new GatedItem{&gate, &ran, 2}).IsSuccess());
    ASSERT_TRUE(pool.doWork(RunGatedItem, new GatedItem{&gate, &ran, 3}).IsSuccess());
    EXPECT_TRUE(gate.WaitArrived(3));
    gate.Open();
    pool.WaitForIdle();
    EXPECT_EQ(ran.load(), 3);
}

TEST(KeskThreadPoolConcurrencyTest, WaitingItemsAreCountedTakenAndDiscardedByLane) {
    KeskThreadPool pool(4);
    Gate gate;
    std::atomic<int> ran{0};
    constexpr TP_SerialID kLane = 0;  // the lane of key 0, to show it is a real lane
    constexpr TP_SerialID kOtherLane = 5;

    // The first item holds both lanes' threads; everything queued after it waits.
    ASSERT_TRUE(pool.doWork(kLane, RunGatedItem, new GatedItem{&gate, &ran, 0}).IsSuccess());
    ASSERT_TRUE(pool.doWork(kOtherLane, RunGatedItem, new GatedItem{&gate, &ran, 100}).IsSuccess());
    ASSERT_TRUE(gate.WaitArrived(2));
    for (int id = 1; id <= 6; ++id) {
        ASSERT_TRUE(pool.doWork(kLane, RunGatedItem, new GatedItem{nullptr, &ran, id}).IsSuccess());
        ASSERT_TRUE(pool.doWork(kOtherLane, RunGatedItem, new GatedItem{nullptr, &ran, 100 + id}).IsSuccess());
    }
    EXPECT_EQ(pool.getPendingWorkCount(kLane), 6u);
    EXPECT_EQ(pool.getPendingWorkCount(kOtherLane), 6u);
    EXPECT_EQ(pool.getPendingWorkCount(99), 0u);

    std::vector<void*> taken;
    EXPECT_EQ(pool.fetchQueuedWorkers(kLane, taken, 2), 2u);
    EXPECT_EQ(IdsOf(taken), (std::vector<int>{1, 2}));
    EXPECT_EQ(pool.getPendingWorkCount(kLane), 4u);

    EXPECT_EQ(pool.forceDiscardQueuedWorkers(kLane, taken), 4u);
    EXPECT_EQ(IdsOf(taken), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(pool.getPendingWorkCount(kLane), 0u);
    EXPECT_EQ(pool.getPendingWorkCount(kOtherLane), 6u);
    EXPECT_EQ(pool.fetchQueuedWorkers(kLane, taken, 10), 0u);

    gate.Open();
    pool.WaitForIdle();
    // The two gated items and the six of the other lane ran; none of the taken ones did.
    EXPECT_EQ(ran.load(), 8);
}

// A wait for a lane's count wakes when another thread queues the item that makes it, and gives up
// at its bound on a count the lane never holds.
TEST(KeskThreadPoolConcurrencyTest, AWaitForALanesCountEndsWhenAnotherThreadQueuesIt) {
    KeskThreadPool pool(2);
    Gate gate;
    std::atomic<int> ran{0};
    constexpr TP_SerialID kLane = 3;
    ASSERT_TRUE(pool.doWork(kLane, RunGatedItem, new GatedItem{&gate, &ran, 0}).IsSuccess());
    ASSERT_TRUE(gate.WaitArrived(1));

    std::thread queuer([&] {
        for (int id = 1; id <= 3; ++id) {
            EXPECT_TRUE(pool.doWork(kLane, RunGatedItem, new GatedItem{nullptr, &ran, id}).IsSuccess());
        }
    });
    EXPECT_TRUE(pool.WaitForPendingWorkCount(kLane, 3, std::chrono::minutes(1)));
    queuer.join();
    EXPECT_EQ(pool.getPendingWorkCount(kLane), 3u);
    EXPECT_FALSE(pool.WaitForPendingWorkCount(kLane, 4, std::chrono::milliseconds(50)));

    gate.Open();
    pool.WaitForIdle();
    EXPECT_EQ(ran.load(), 4);
}

TEST(KeskThreadPoolConcurrencyTest, TakingStopsAtAnItemOfAnotherWorker) {
    KeskThreadPool pool(2);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.doWork(9, RunGatedItem, new GatedItem{&gate, &ran, 0}).IsSuccess());
    ASSERT_TRUE(gate.WaitArrived(1));
    ASSERT_TRUE(pool.doWork(9, RunGatedItem, new GatedItem{nullptr, &ran, 1}).IsSuccess());
    ASSERT_TRUE(pool.doWork(9, OtherWorker, new GatedItem{nullptr, &ran, 2}).IsSuccess());
    ASSERT_TRUE(pool.doWork(9, RunGatedItem, new GatedItem{nullptr, &ran, 3}).IsSuccess());

    std::vector<void*> taken;
    EXPECT_EQ(pool.forceDiscardQueuedWorkers(9, taken, RunGatedItem), 1u);
    EXPECT_EQ(IdsOf(taken), (std::vector<int>{1}));
    EXPECT_EQ(pool.getPendingWorkCount(9), 2u);

    gate.Open();
    pool.WaitForIdle();
    EXPECT_EQ(ran.load(), 3);
}

namespace {
struct Chain {
    KeskThreadPool* pool;
    std::atomic<int>* ran;
    int remaining;
};
void* RunChain(void* raw) {
    std::unique_ptr<Chain> chain(static_cast<Chain*>(raw));
    ++*chain->ran;
    if (chain->remaining > 0) {
        // Queuing from a worker, into its own lane, must not wait for the running item.
        KeskError err = chain->pool->doWork(3, RunChain, new Chain{chain->pool, chain->ran, chain->remaining - 1});
        EXPECT_TRUE(err.IsSuccess());
    }
    return nullptr;
}
}  // namespace

TEST(KeskThreadPoolConcurrencyTest, WorkersQueueWorkAndStopDrainsIt) {
    std::atomic<int> ran{0};
    auto pool = std::make_unique<KeskThreadPool>(1);
    ASSERT_TRUE(pool->doWork(3, RunChain, new Chain{pool.get(), &ran, 50}).IsSuccess());
    pool->Stop();
    EXPECT_EQ(ran.load(), 51);

    // After the stop the pool refuses work and leaves the item to the caller.
    auto refused = std::make_unique<GatedItem>(GatedItem{nullptr, &ran, 0});
    KeskError err = pool->doWork(RunGatedItem, refused.get());
    EXPECT_EQ(err.GetErrNo(), 1003);
    EXPECT_EQ(pool->doWork(1, nullptr, nullptr).GetErrNo(), 22);
}

TEST(KeskThreadPoolConcurrencyTest, CompletionRunsBeforeTheLanesNextItem) {
    KeskThreadPool pool(4);
    static std::atomic<int> completed{0};
    static std::vector<int> seenByLane;
    completed = 0;
    seenByLane.clear();
    struct Probe {
        static void* Work(void*) {
            seenByLane.push_back(completed.load());
            return nullptr;
        }
        static void* Done(void*) {
            ++completed;
            return nullptr;
        }
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.doWork(77, Probe::Work, nullptr, Probe::Done).IsSuccess());
    pool.WaitForIdle();
    ASSERT_EQ(seenByLane.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seenByLane[i], i);
    EXPECT_EQ(completed.load(), 20);
}

// A pool starts a thread only for an item no started thread is free to take, up to its bound:
// items queued one after another share one thread, keyed or not, and items that wait at a gate
// together start one thread each until the bound, the rest waiting their turn.
TEST(KeskThreadPoolConcurrencyTest, ThreadsStartOnlyForItemsThatFindNoneFreeUpToTheBound) {
    KeskThreadPool pool(3);
    EXPECT_EQ(pool.GetThreadCount(), 3);
    EXPECT_EQ(pool.GetStartedThreadCount(), 0);
    pool.WaitForIdle();
    EXPECT_EQ(pool.GetStartedThreadCount(), 0);

    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.doWork(RunGatedItem, new GatedItem{nullptr, &ran, i}).IsSuccess());
        pool.WaitForIdle();
        ASSERT_TRUE(pool.doWork(7, RunGatedItem, new GatedItem{nullptr, &ran, i}).IsSuccess());
        pool.WaitForIdle();
    }
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(pool.GetStartedThreadCount(), 1);

    Gate gate;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.doWork(RunGatedItem, new GatedItem{&gate, &ran, i}).IsSuccess());
    ASSERT_TRUE(gate.WaitArrived(3));
    EXPECT_EQ(pool.GetStartedThreadCount(), 3);
    gate.Open();
    pool.WaitForIdle();
    EXPECT_EQ(ran.load(), 13);
    EXPECT_EQ(pool.GetStartedThreadCount(), 3);
}
