// Readers on many threads at once: a connection kept idle is handed to one reader at a time.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/IndexReaders.h"

namespace I2 {
namespace {

using namespace IdxTest;

using IdleConnectionsConcurrencyTest = IdleConnectionsFixture;

TEST_F(IdleConnectionsConcurrencyTest, ReadersOnManyThreadsNeverHoldOneConnectionAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::mutex mutex;
    std::set<int64_t> inUse;  // guarded by mutex
    std::atomic<int64_t> marks{1000};
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                Reader reader(m_db);
                int64_t mark = MarkOf(reader.Store());
                // A connection no reader has marked answers 0 and gets the next number, 1001
                // first; a later reader handed the same connection reads that number back.
                if (mark == 0) Mark(reader.Store(), mark = ++marks);
                {
                    // Held for the insert alone, so that the reads below can overlap.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!inUse.insert(mark).second) ++shared;
                }
                EXPECT_TRUE(reader.Sees("/first"));
                // Erased while the reader still holds its connection: were it let go of first, the
                // next reader could insert the mark before this erase and be counted as sharing.
                std::lock_guard<std::mutex> lock(mutex);
                inUse.erase(mark);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0);
    // How many stay idle depends on how the threads overlapped, so only the bound is checked.
    EXPECT_LE(IndexStore::IdleCount(DbDir(m_db)), IndexStore::kIdlePerFile);
}

}  // namespace
}  // namespace I2
