// The consistency check hands each worker exactly what it owns, by the record's job type; under
// AddressSanitizer a double free or a leak of an item or a handler parameter fails the test.
#include "dbmanager/DbConsistencyCheckItem.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/KeskMessageBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace I2;

namespace {

struct TestRecord : DbConsistencyCheckRecord {};

// The system's item is a DbConsistencyCheckItem with its own record; this one also counts itself.
class TestItem : public DbConsistencyCheckItem {
public:
    // Number of items now in existence. The tests expect 0 at the end, which shows that each path
    // destroys the item it was given.
    static int s_alive;
    TestItem(KeskWorkerFn worker, MsgHandlerParam* param, TP_SerialID lane, uint32_t jobType,
             std::string sessionId = "")
        : DbConsistencyCheckItem("group", "db", worker, param, lane), m_sessionId(std::move(sessionId)) {
        m_record.jobType = jobType;
        ++s_alive;
    }
    ~TestItem() override { --s_alive; }
    DbConsistencyCheckRecord& GetCheckRecord() override { return m_record; }
    // Lets a test assign an item to a session, by which waiting requests are later cleared.
    std::string GetSessionId() const override { return m_sessionId; }

private:
    TestRecord m_record;
    std::string m_sessionId;
};
int TestItem::s_alive = 0;

// The handle acts as a tag: workers record it, and tests recognise the request by it.
MsgHandlerParam* NewParam(int64_t handle) { return new MsgHandlerParam(new KeskMessageBase(), handle, nullptr); }

// What the workers were handed.
struct Received {
    std::mutex mutex;
    std::vector<std::string> kinds;  // "item", "param", "playback"
    std::vector<int64_t> handles;
    std::vector<uint32_t> states;
    std::vector<TP_SerialID> serials;
    // Appends to all four lists under the mutex, so one index describes one call even when workers
    // run on pool threads.
    void Add(const std::string& kind, int64_t handle, uint32_t state = 0, TP_SerialID serial = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        kinds.push_back(kind);
        handles.push_back(handle);
        states.push_back(state);
        serials.push_back(serial);
    }
};
// Workers are plain functions with one pointer argument, which is taken by the work itself, so
// they reach the fixture's record through this global.
Received* g_received = nullptr;

// Receives the whole item and frees it on return, together with anything the item still owns.
void* ItemWorker(void* raw) {
    std::unique_ptr<TestItem> item(static_cast<TestItem*>(raw));
    g_received->Add("item", item->GetHandlerParam()->GetSessionHandle(), item->GetCheckRecord().consistencyState);
    return nullptr;
}

// Receives only the parameter and owns it. A null parameter is recorded as handle -1, so the call
// still leaves a trace.
void* ParamWorker(void* raw) {
    std::unique_ptr<MsgHandlerParam> param(static_cast<MsgHandlerParam*>(raw));
    g_received->Add("param", param ? param->GetSessionHandle() : -1);
    return nullptr;
}

// The playback subsystem's work item, as far as this test needs one.
struct PlayBackItem {
    std::unique_ptr<MsgHandlerParam> param;
    TP_SerialID serial;
};
void* MakePlayBackItem(std::unique_ptr<DbConsistencyCheckItem> item, const std::string&) {
    // The parameter is taken out of the check item, which is destroyed when this function returns.
    // From then on the new work item owns it, and the lane number is copied along for the test to
    // compare.
    return new PlayBackItem{std::unique_ptr<MsgHandlerParam>(item->DetachHandlerParam()), item->GetLane()};
}
void* PlayBackWorker(void* raw) {
    std::unique_ptr<PlayBackItem> item(static_cast<PlayBackItem*>(raw));
    g_received->Add("playback", item->param->GetSessionHandle(), 0, item->serial);
    return nullptr;
}

class ConsistencyCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager is one instance shared by all tests, so state left by another test has to go
        // first.
        IdxCTreeDbManager::Instance()->Reset();
        g_received = &m_received;
        TestItem::s_alive = 0;
    }
    void TearDown() override {
        // The reset comes before the count of live items, and g_received is cleared last because
        // workers write through it.
        IdxCTreeDbManager::Instance()->Reset();
        EXPECT_EQ(TestItem::s_alive, 0);
        g_received = nullptr;
    }
    // Runs the check on the calling thread. Workers that are not queued have finished when it
    // returns, so tests can look at the results at once; playback goes through the pool and must
    // be waited for.
    void Check(TestItem* item) { IdxCTreeDbManager::CheckDbConsistencyAndHandle(item); }
    Received m_received;
};

}  // namespace

TEST_F(ConsistencyCheckTest, EachJobTypeHandsTheWorkerWhatItOwns) {
    struct Case {
        uint32_t jobType;
        bool noOp;
        KeskWorkerFn worker;
        const char* expected;
    } cases[] = {
        {kJobTypeBrowse, false, ItemWorker, "item"},   {kJobTypeJobBrowse, false, ItemWorker, "item"},
        {kJobTypeLiveUpdate, true, ItemWorker, "item"},  // the no-op record wins over its job type
        {0, false, ItemWorker, "item"},                 // an unknown type keeps the item with its worker
        {kJobTypeLiveUpdate, false, ParamWorker, "param"}, {kJobTypePruning, false, ParamWorker, "param"},
    };
    int64_t handle = 100;
    for (const Case& c : cases) {
        // Each row gets its own handle, 101 to 106, so the last recorded handle shows that this
        // row's worker ran and not an earlier one.
        auto* item = new TestItem(c.worker, NewParam(++handle), 5, c.jobType);
        // The two live update rows differ only in this flag: with it the worker gets the item,
        // without it only the parameter.
        item->GetCheckRecord().noOpFlag = c.noOp;
        Check(item);
        ASSERT_FALSE(m_received.kinds.empty());
        EXPECT_EQ(m_received.kinds.back(), c.expected) << "job type " << c.jobType;
        EXPECT_EQ(m_received.handles.back(), handle);
    }
    // Param workers never see the item, so a count of 0 shows that the check itself destroyed it
    // for those rows.
    EXPECT_EQ(TestItem::s_alive, 0);
}

TEST_F(ConsistencyCheckTest, PlaybackIsQueuedUnderTheItemLaneAndCounted) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    // Must be set before the checks, since playback requests are dropped while no factory is
    // registered.
    manager->SetPlayBackParamFactory(MakePlayBackItem);
    Check(new TestItem(PlayBackWorker, NewParam(7), 4242, kJobTypePlayback));
    Check(new TestItem(PlayBackWorker, NewParam(8), 0, kJobTypePlayback));  // serial 0: no lane
    // The playback workers run on pool threads, so the lists may be read only once the pool is
    // idle.
    manager->GetDbPool()->WaitForIdle();

    ASSERT_EQ(m_received.kinds.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(m_received.kinds[i], "playback");
    std::vector<TP_SerialID> serials = m_received.serials;
    // The two requests do not share a lane, so either may finish first; sorting makes the
    // comparison independent of that.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<TP_SerialID>{0, 4242}));
    // Each queued log waits to be played until the playback worker says otherwise.
    EXPECT_EQ(manager->GetLogsToPlay("db"), 2);
    // Queuing adds to the count but the worker in this test does not lower it. Starting from 2,
    // the three calls give 1, 0 and 0.
    manager->AtomicDecrLogsToPlay("db");
    manager->AtomicDecrLogsToPlay("db");
    manager->AtomicDecrLogsToPlay("db");  // never below 0
    EXPECT_EQ(manager->GetLogsToPlay("db"), 0);
}

TEST_F(ConsistencyCheckTest, PlaybackWithoutAPlaybackHandlerIsDroppedWhole) {
    IdxCTreeDbManager::Instance()->SetPlayBackParamFactory(nullptr);  // a reset keeps a registered one
    Check(new TestItem(PlayBackWorker, NewParam(9), 11, kJobTypePlayback));
    // The drop happens before the worker is called and before the log is counted. That the item
    // was destroyed as well is checked in TearDown.
    EXPECT_TRUE(m_received.kinds.empty());
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db"), 0);
}

TEST_F(ConsistencyCheckTest, ItemsWithoutWorkerOrParameterAreHandledSafely) {
    Check(new TestItem(nullptr, NewParam(1), 0, kJobTypeBrowse));       // no worker: dropped
    Check(new TestItem(ParamWorker, nullptr, 0, kJobTypeLiveUpdate));   // the worker gets null
    IdxCTreeDbManager::CheckDbConsistencyAndHandle(nullptr);
    // The single -1 comes from the worker that got a null parameter; the item without a worker and
    // the null item leave no entry.
    EXPECT_EQ(m_received.handles, (std::vector<int64_t>{-1}));
}

TEST_F(ConsistencyCheckTest, ADatabaseBeingRebuiltIsReportedToTheWorker) {
    // The group and database must match those that TestItem passes to its base class, or the mark
    // would not apply to the item.
    IdxCTreeDbManager::Instance()->SetDbUnderRecon(db_params_t("group", "db"), true);
    Check(new TestItem(ItemWorker, NewParam(3), 0, kJobTypeBrowse));
    IdxCTreeDbManager::Instance()->SetDbUnderRecon(db_params_t("group", "db"), false);
    Check(new TestItem(ItemWorker, NewParam(4), 0, kJobTypeBrowse));
    // The state is worked out anew for each check, so the second item sees 0 once the mark is
    // removed.
    EXPECT_EQ(m_received.states, (std::vector<uint32_t>{kConsistencyStateRebuilding, 0}));
}

namespace {
// Holds a lane until the test lets it go, and says when it started.
struct LaneHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
};
LaneHold* g_hold = nullptr;
void* HoldLane(void*) {
    std::unique_lock<std::mutex> lock(g_hold->mutex);
    g_hold->started = true;
    g_hold->changed.notify_all();
    // Waiting gives up the mutex, so the test can take it to set released. The condition also
    // covers a wake-up without a release.
    g_hold->changed.wait(lock, [] { return g_hold->released; });
    return nullptr;
}
}  // namespace

TEST_F(ConsistencyCheckTest, ClearingASessionDropsOnlyItsWaitingRequests) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    KeskThreadPool* pool = manager->GetDbPool();
    const TP_SerialID lane = 77;
    LaneHold hold;
    g_hold = &hold;
    // Occupies the lane first, so the three requests queued behind it stay waiting while the test
    // clears some of them.
    ASSERT_TRUE(pool->doWork(lane, HoldLane, nullptr).IsSuccess());
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        // Once the holder has started it no longer counts as waiting work, which makes the pending
        // count of 1 below exact.
        hold.changed.wait(lock, [&] { return hold.started; });
    }
    int64_t handle = 0;
    // The requests get handles 1, 2 and 3, so session A owns 1 and 3 and session B owns 2.
    for (const char* session : {"A", "B", "A"}) {
        auto* item = new TestItem(ItemWorker, NewParam(++handle), lane, kJobTypeBrowse, session);
        ASSERT_TRUE(pool->doWork(lane, IdxCTreeDbManager::CheckDbConsistencyAndHandle, item).IsSuccess());
    }

    // The key joins group and database with a colon. Session A has nothing waiting under this
    // other database, so nothing is removed.
    EXPECT_EQ(manager->ClearPendingRequestForSession("group:other", "A"), 0u);
    EXPECT_EQ(manager->ClearPendingRequestForSession("group:db", "A"), 2u);
    EXPECT_EQ(pool->getPendingWorkCount(lane), 1u);
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.released = true;
        hold.changed.notify_all();
    }
    // The holder uses a local object through g_hold, so the pool must be idle before the pointer
    // is cleared and the object goes out of scope.
    pool->WaitForIdle();
    g_hold = nullptr;
    // Only session B's request reached its worker; TearDown checks that the two cleared items were
    // destroyed.
    EXPECT_EQ(m_received.handles, (std::vector<int64_t>{2}));
}
