// Two requests of one browse session at once, through the real handler and workers: a lookup by
// GUID on the session's lane and a browse on the database's lane share the session's cache. Both
// are answered, and the cache stays while either still uses it: the request that ends first gives
// back its own hold only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/IdxAppFactory.h"
#include "core/WorkerAppMaker.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"
#include "BrowseRoadSupport.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseRequest;
using IdxTest::RequestBuilder;

constexpr int64_t kGuidHandle = 7;
constexpr int64_t kBrowseHandle = 8;

bool EndedOn(CKeskNetwork* connection) {
    for (const Answer& answer : Answers(connection)) {
        if (answer == End()) return true;
    }
    return false;
}

TEST(BrowseRoadConcurrencyTest, TwoRequestsOfOneSessionShareItsCacheUntilBothAreDone) {
    IdxTest::PlayedIndex index(kUnixAppType, "browse-concurrency");
    IdxTest::PlayedJob job;
    IdxTest::PlayedItem file;
    file.path = "/a.txt";
    job.items.push_back(file);
    ASSERT_TRUE(index.Play(job).IsSuccess());
    SetAppMakerForTests(&MakeRecordingApp);
    std::unique_ptr<IdxCTreeApp> handlerApp(CreateIdxCTreeApp(kUnixAppType));

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Recorder::Get().Reset();
        const std::string session = "shared-" + std::to_string(round);
        CKeskNetworkServer server;
        CKeskNetwork* guidConnection = server.OpenSession(kGuidHandle);
        CKeskNetwork* browseConnection = server.OpenSession(kBrowseHandle);

        std::promise<SessionCache*> guidInside;
        std::shared_future<SessionCache*> guidCache = guidInside.get_future().share();
        std::promise<void> browseInside;
        std::shared_future<void> browseReady = browseInside.get_future().share();
        std::atomic<bool> sameCacheAfterGuidEnded{false};
        Recorder::Get().OnOperation([&](IdxFSApp&, const std::string& operation) -> KeskError {
            // The cache of the session as this request sees it (an extra hold of this thread,
            // given back with the request's own).
            SessionCache* cache = nullptr;
            if (GetCacheForSession(session, BROWSE_OP_BROWSE, cache, false) != 0) cache = nullptr;
            if (operation == "FindByGuid") {
                guidInside.set_value(cache);
                browseReady.wait_for(std::chrono::seconds(20));
                return KeskError();
            }
            browseInside.set_value();
            const bool guidRan = guidCache.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            for (int i = 0; i < 4000 && !EndedOn(guidConnection); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            SessionCache* again = nullptr;
            const bool found = GetCacheForSession(session, BROWSE_OP_BROWSE, again, false) == 0;
            sameCacheAfterGuidEnded = guidRan && found && again == cache && cache == guidCache.get() &&
                                      EndedOn(guidConnection);
            return KeskError();
        });

        BrowseRequest lookup = Stamp(RequestBuilder::FindByGuid("0123456789abcdef0123456789abcdef"), session);
        BrowseRequest browse = Stamp(RequestBuilder::Browse("/"), session);
        ASSERT_TRUE(handlerApp->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(lookup), kGuidHandle, &server))
                        .IsSuccess());
        ASSERT_TRUE(handlerApp->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(browse), kBrowseHandle, &server))
                        .IsSuccess());
        WaitForPools();

        EXPECT_EQ(Answers(guidConnection), std::vector<Answer>{End()});
        EXPECT_EQ(Answers(browseConnection), std::vector<Answer>{End()});
        EXPECT_TRUE(sameCacheAfterGuidEnded);
        EXPECT_EQ(Recorder::Get().Calls().size(), 2u);
        Recorder::Get().Reset();  // the hook refers to this round's state
        (void)CloseCacheForSession(session);
    }
    SetAppMakerForTests(nullptr);
}

}  // namespace
}  // namespace I2::BrowseRoad
