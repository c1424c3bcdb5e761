// Requests of many databases through the consistency check on the database pool: each database's
// requests reach their workers in queue order, while connection counts and job lookups run beside.
#include "dbmanager/DbConsistencyCheckItem.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace I2;

namespace {

struct Record : DbConsistencyCheckRecord {};

// A request that carries its place in the queue and a pointer to its database's result list, so
// the worker can record the order in which requests arrive.
class OrderedItem : public DbConsistencyCheckItem {
public:
    OrderedItem(const std::string& db, KeskWorkerFn worker, std::vector<int>* order, int sequence)
        : DbConsistencyCheckItem("bs", db, worker, new MsgHandlerParam(nullptr, sequence, nullptr), 0),
          m_order(order),
          m_sequence(sequence) {
        // A browse job hands the worker the item itself, which is why RecordOrder may cast its
        // argument back to this class.
        m_record.jobType = kJobTypeBrowse;
    }
    DbConsistencyCheckRecord& GetCheckRecord() override { return m_record; }
    std::vector<int>* m_order;
    int m_sequence;

private:
    Record m_record;
};

void* RecordOrder(void* raw) {
    // The worker owns the item and frees it when it returns.
    std::unique_ptr<OrderedItem> item(static_cast<OrderedItem*>(raw));
    item->m_order->push_back(item->m_sequence);  // one at a time per database lane
    return nullptr;
}

}  // namespace

TEST(ConsistencyCheckConcurrencyTest, EachDatabaseKeepsItsOrder) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    manager->Reset();
    KeskThreadPool* pool = manager->GetDbPool();
    constexpr int kDatabases = 8;
    constexpr int kRequests = 150;
    // Sized once up front, because each item keeps a pointer to its element and growing the outer
    // vector would leave those pointers dangling.
    std::vector<std::vector<int>> orders(kDatabases);

    std::atomic<bool> done{false};
    std::thread side([&] {
        // Job lookups and recon state change while the checks run.
        for (int i = 0; !done.load(); ++i) {
            bool created = false;
            // Only four ids are in use, so lookups keep meeting jobs that already exist as well as
            // ones just released.
            const std::string id = IndexingJobInfo::JobIdentifier(3, "s" + std::to_string(i % 4));
            manager->GetJobInfo(3, id, "bs", "db", created, 0);
            manager->SetDbUnderRecon(db_params_t("bs", "db" + std::to_string(i % kDatabases)), i % 2 == 0);
            if (i % 3 == 0) (void)manager->ReleaseJobInfo(id, false, false);
        }
    });
    for (int sequence = 0; sequence < kRequests; ++sequence) {
        // Going through the databases inside the sequence loop interleaves their requests, so that
        // many lanes have work waiting at the same time.
        for (int db = 0; db < kDatabases; ++db) {
            auto* item = new OrderedItem("db" + std::to_string(db), RecordOrder, &orders[db], sequence);
            // All requests of one database share a lane number, such as 1003 for db3. That gives
            // them their order and lets RecordOrder append without a mutex.
            ASSERT_TRUE(pool->doWork(db + 1000, IdxCTreeDbManager::CheckDbConsistencyAndHandle, item).IsSuccess());
        }
    }
    // The result lists are written on pool threads, so they may be read only after the pool is
    // idle. The side thread keeps running until then to overlap with the checks.
    pool->WaitForIdle();
    done = true;
    side.join();
    for (int db = 0; db < kDatabases; ++db) {
        // Stops the test if requests are lost or doubled, which also keeps the index below in
        // range.
        ASSERT_EQ(orders[db].size(), static_cast<size_t>(kRequests));
        for (int sequence = 0; sequence < kRequests; ++sequence) EXPECT_EQ(orders[db][sequence], sequence);
    }
    manager->Reset();
}
