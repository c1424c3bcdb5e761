// A sort's progress callback bound to a requester's response stream: a long sort tells the
// requester it goes on, at most once per 55 seconds of the clock, and never when unbound.
#include "base/Clock.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/ResponseSortProgressCallback.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace I2;

namespace {

constexpr int64_t kProgressResponse = 6;

// Counts over everything the connection has recorded, so each case needs a connection of its own.
size_t ProgressSent(CKeskNetwork* connection) {
    size_t count = 0;
    for (const auto& sent : connection->GetSentMessages()) {
        count += databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResponseType) ==
                         kProgressResponse
                     ? 1
                     : 0;
    }
    return count;
}

TEST(ResponseSortProgressCallbackTest, ALongSortSendsProgressAtMostOncePerInterval) {
    struct Case {
        const char* name;
        bool bound;
        // The clock moves only between batches, never within one, so all records of a batch are
        // stored at the same second.
        std::vector<int64_t> secondsBeforeEachBatch;  // a batch: 10,000 records stored
        size_t progress;
    };
    // The interval starts again at each message sent. In {55, 0, 54, 1} the first batch sends at
    // 55; the next two bring only 54 seconds since then, and the last second makes 55, the second
    // message. In {54, 54} the first batch is one second short and the second, at 108, sends once.
    const Case cases[] = {
        {"quick sort", true, {0, 10, 10, 10}, 0},
        {"at the interval", true, {55, 0, 54, 1}, 2},
        {"just short of it", true, {54, 54}, 1},
        {"unbound", false, {60, 60}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKeskNetworkServer server;
        CKeskNetwork* connection = server.OpenSession(8);
        BrowseSession session;
        // Acquires by the handle 8 that OpenSession was given above, so the session has to be
        // opened first.
        ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 8, &server).IsSuccess());
        BrowseResponseHandler handler(session, "w", "s");
        Utils::FakeClock clock(1700000000);
        ResponseSortProgressCallback progress;
        // Without a handler there is nobody to tell: 120 seconds pass in the unbound case and
        // still nothing is sent.
        if (c.bound) progress.setResponseHandler(&handler);
        TVarlenSortCache sort;
        ASSERT_EQ(sort.Initialize(1, sizeof(uint64_t), "progress", std::filesystem::temp_directory_path().string(), true,
                                  true, &progress),
                  0);
        uint64_t value = 0;
        for (int64_t seconds : c.secondsBeforeEachBatch) {
            clock.Advance(seconds);
            // The value runs on across batches, so every key of a case is distinct and they arrive
            // in ascending order.
            for (int i = 0; i < 10000; ++i, ++value) {
                sort.PrepareKey();
                sort.AddFieldToKey(value);
                ASSERT_EQ(sort.StoreCurrentKeywithVal(value), 0);
            }
        }
        EXPECT_EQ(ProgressSent(connection), c.progress);
    }
}

}  // namespace
