// The browse road as the index client's internal finds use it: a find from inside a running
// browse, on the database whose lane that browse holds, runs at once on the browse's own thread
// and answers the client's callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxAppFactory.h"
#include "core/WorkerAppMaker.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "idxclient/IdxSrvClient.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"
#include "BrowseRoadSupport.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseRequest;
using IdxTest::PlayedIndex;
using IdxTest::RequestBuilder;

constexpr int64_t kHandle = 17;

// The types of the responses that reach it.
class TypesCallback : public IdxBrowseResponseCallback {
public:
    KeskError ProcessResponse(databrowse::BrowseResponse& response) override {
        types.push_back(response.get(databrowse::BrowseResponse::kResponseType));
        return KeskError();
    }
    KeskError PreProcessIndexingRequest(BrowseRequest&) override { return KeskError(); }
    KeskError PostProcessResponse() override { return KeskError(); }
    KeskError ProcessGenericResponse(KeskMessageBase&) override { return KeskError(); }
    bool CheckQuitFlag() override { return false; }
    std::vector<int64_t> types;
};

class LocalBrowseRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_index = new PlayedIndex(kUnixAppType, "local-browse-road");
        IdxTest::PlayedJob job;
        IdxTest::PlayedItem folder;
        folder.path = "/docs";
        folder.folder = true;
        job.items.push_back(folder);
        ASSERT_TRUE(s_index->Play(job).IsSuccess());
    }
    static void TearDownTestSuite() {
        delete s_index;
        s_index = nullptr;
    }
    void SetUp() override {
        Recorder::Get().Reset();
        SetAppMakerForTests(&MakeRecordingApp);
        m_connection = m_server.OpenSession(kHandle);
        m_app.reset(CreateIdxCTreeApp(kUnixAppType));
    }
    void TearDown() override {
        WaitForPools();
        Recorder::Get().OnOperation(nullptr);
        SetAppMakerForTests(nullptr);
        for (const char* session : {"outer", "outer_inner", "outer_missing"}) (void)CloseCacheForSession(session);
    }

    static PlayedIndex* s_index;
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
};

PlayedIndex* LocalBrowseRoadTest::s_index = nullptr;

TEST_F(LocalBrowseRoadTest, AFindFromInsideABrowseOfTheSameDatabaseRunsOnItsThread) {
    struct Inner {
        const char* name;
        BrowseRequest request;
        std::vector<int64_t> types;
    };
    std::vector<Inner> inners = {
        {"the same database", Stamp(RequestBuilder().Path("/docs"), "outer_inner"), {databrowse::BROWSE_RESPONSE_END}},
        {"a database that does not exist", Stamp(RequestBuilder().Database(PlayedIndex::kBackupSet, "nodb").Path("/docs"), "outer_missing"),
         {databrowse::BROWSE_RESPONSE_ERROR, databrowse::BROWSE_RESPONSE_END}},
    };
    std::atomic<int> depth{0};
    std::thread::id outerThread;
    std::vector<std::thread::id> innerThreads;
    std::vector<KeskError> results;
    std::vector<TypesCallback> callbacks(inners.size());
    std::promise<void> done;
    Recorder::Get().OnOperation([&](IdxFSApp&, const std::string&) -> KeskError {
        if (depth.load() > 0) {
            innerThreads.push_back(std::this_thread::get_id());
            return KeskError();
        }
        ++depth;
        outerThread = std::this_thread::get_id();
        for (size_t i = 0; i < inners.size(); ++i) {
            IdxSrvClient client;
            KeskError err = client.Initialize("", Utils::FormBackupSetAndDbName(PlayedIndex::kBackupSet, PlayedIndex::kDbName), 1);
            if (err.IsSuccess()) err = client.FindInternal(inners[i].request, callbacks[i]);
            results.push_back(err);
        }
        --depth;
        done.set_value();
        return KeskError();
    });

    // The outer browse holds the database's lane on the pool while its operation runs.
    ASSERT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(Stamp(RequestBuilder().Path("/docs"), "outer")), kHandle,
                                                              &m_server))
                    .IsSuccess());
    std::future<void> finished = done.get_future();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // The outer browse answers only after its operation, unless it failed before it.
        ASSERT_EQ(m_connection->GetSentCount(), 0u) << "the outer browse was answered without its operation";
        if (std::chrono::steady_clock::now() > deadline) {
            // A find queued behind its caller's lane never runs: stop here rather than hang.
            ADD_FAILURE() << "the internal find waited for the lane its caller holds";
            std::fprintf(stderr, "the internal find waited for the lane its caller holds\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
    WaitForPools();
    ASSERT_EQ(results.size(), inners.size());
    for (size_t i = 0; i < inners.size(); ++i) {
        SCOPED_TRACE(inners[i].name);
        EXPECT_TRUE(results[i].IsSuccess()) << results[i].AsString();
        EXPECT_EQ(callbacks[i].types, inners[i].types);
    }
    // Only the find on the existing database reached its operation, on the outer browse's thread.
    ASSERT_EQ(innerThreads.size(), 1u);
    EXPECT_EQ(innerThreads[0], outerThread);
    EXPECT_EQ(Answers(m_connection), (std::vector<Answer>{End()}));
}

}  // namespace
}  // namespace I2::BrowseRoad
