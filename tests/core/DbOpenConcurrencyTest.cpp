// Many applications on many threads opening the same database for reading and writing, with its
// views, at once: every open is counted and given back, and the views they create all register.
#include <atomic>
#include <thread>
#include <vector>

#include "support/DbTestFixture.h"

namespace I2 {
namespace {

using namespace IdxTest;

class DbOpenConcurrencyTest : public DbTestBase {};

TEST_F(DbOpenConcurrencyTest, ConnectionCountsBalanceToZeroAfterEveryApplicationCloses) {
    const db_params_t db("G", "A");
    MakeDb(db);
    {
        // The view the readers open; a reader opens only the views there are.
        TestFSApp maker;
        ASSERT_TRUE(maker.OpenDb(db, DBMODE_WRITE).IsSuccess());
        FSView* shared = nullptr;
        ASSERT_TRUE(maker.OpenFsView("V1", "shared", shared).IsSuccess());
        ASSERT_TRUE(maker.CloseDb().IsSuccess());
    }
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TestFSApp app;
            for (int round = 0; round < kRounds; ++round) {
                const DBMODE mode = (t + round) % 2 == 0 ? DBMODE_READ : DBMODE_WRITE;
                if (app.OpenDb(db, mode).IsError()) {
                    ++failures;
                    continue;
                }
                FSView* view = nullptr;
                // Writers create components; readers open the shared one.
                const std::string component = mode == DBMODE_WRITE ? "C" + std::to_string(t) : "shared";
                if (app.OpenFsView("V1", component, view).IsError()) ++failures;
                if (app.CloseDb().IsError()) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    DbCache* cache = Cache(db);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->GetConnectionCount(0), 0);
    EXPECT_EQ(cache->GetConnectionCount(1), 0);
    EXPECT_TRUE(cache->GetIsValid());
    EXPECT_TRUE(cache->ViewIdComponentIdExists("V1*shared"));
    for (int t = 1; t < kThreads; t += 2) EXPECT_TRUE(cache->ViewIdComponentIdExists("V1*C" + std::to_string(t)));
}

}  // namespace
}  // namespace I2
