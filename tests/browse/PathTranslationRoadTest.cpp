// Path translations as a requester sees them: the request handed to HandleBrowseReqMsg, run by the
// browse worker with the real file-system application on an index built by playback, and the
// answers read back from the recorded connection, the end response included.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/BrowseOpType.h"
#include "core/IdxAppFactory.h"
#include "core/BrowseRoadSupport.h"
#include "indexdb/IndexTables.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseRequest;
using databrowse::BrowseResponse;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::RequestBuilder;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kHandle = 31;

PlayedItem Item(const std::string& path, const std::string& linkTarget = {}, int64_t flags = 0) {
    PlayedItem item;
    item.path = path;
    item.linkTarget = linkTarget;
    item.extraFlags = flags;
    return item;
}

// What one request brought back: the sync pairs and long-path items of its result responses, and
// the type of every response in order.
struct Received {
    std::vector<int64_t> types;
    Pairs syncPairs;
    std::vector<std::string> itemPaths;
};

class PathTranslationRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_index = new PlayedIndex(kUnixAppType, "path-translation-road");
        IdxTest::PlayedJob job;
        job.items = {Item("/s/a", "ta"), Item("/s/b", "tb"), Item("/s/long", "", VersionFlags::kLongPath),
                     Item("/plain")};
        job.items[2].securityText = "S-1-1-0:A:100";
        ASSERT_TRUE(s_index->Play(job).IsSuccess());
    }
    static void TearDownTestSuite() {
        delete s_index;
        s_index = nullptr;
    }
    void SetUp() override {
        m_connection = m_server.OpenSession(kHandle);
        m_app.reset(CreateIdxCTreeApp(kUnixAppType));
        m_session = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        WaitForPools();
        (void)CloseCacheForSession(m_session);
    }

    Received Send(RequestBuilder builder, const std::vector<std::string>& morePaths = {}) {
        for (const std::string& path : morePaths) builder.Path(path);
        builder.Times(0, 0xFFFFFFFFll);
        BrowseRequest request = Stamp(std::move(builder), m_session);
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(request), kHandle, &m_server))
                        .IsSuccess());
        WaitForPools();
        Received received;
        for (const CKeskNetwork::SentMessage& sent : m_connection->GetSentMessages()) {
            const BrowseResponse::CRef response(sent.message);
            received.types.push_back(response.get(BrowseResponse::kResponseType));
            const auto result = response.get(BrowseResponse::kResult);
            for (auto path : result.get(databrowse::BrowseResult::kEncodedPaths).get(databrowse::SyncEncodedPaths::kPaths)) {
                received.syncPairs.emplace_back(path.get(databrowse::SyncPath::kLink),
                                                path.get(databrowse::SyncPath::kTarget));
            }
            for (auto item : result.get(databrowse::BrowseResult::kItems)) {
                received.itemPaths.push_back(item.get(databrowse::BrowseData::kDisplayPath));
            }
        }
        m_connection->ClearSentMessages();
        std::sort(received.syncPairs.begin(), received.syncPairs.end());
        return received;
    }

    static PlayedIndex* s_index;
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
};

PlayedIndex* PathTranslationRoadTest::s_index = nullptr;

TEST_F(PathTranslationRoadTest, ViewPathTranslationAnswersOnePairPerMatchedItemThenEnds) {
    Received received = Send(RequestBuilder::PathTranslation("/s/a"), {"/s/b", "/plain"});
    EXPECT_EQ(received.types, (std::vector<int64_t>{0, 5}));
    // An item without metadata (/plain) has no pair to give.
    EXPECT_EQ(received.syncPairs, (Pairs{{"/s/a", ""}, {"/s/b", ""}}));

    // Nothing matches: no result at all, only the end of the request.
    received = Send(RequestBuilder::PathTranslation("/nowhere"));
    EXPECT_EQ(received.types, (std::vector<int64_t>{5}));
    EXPECT_TRUE(received.syncPairs.empty());
}

TEST_F(PathTranslationRoadTest, LongPathTranslationAnswersTheFlaggedVersionsOnlyThenEnds) {
    Received received = Send(RequestBuilder().OpType(12).Path("/s/long"), {"/s/a"});
    EXPECT_EQ(received.types, (std::vector<int64_t>{0, 5}));
    EXPECT_EQ(received.itemPaths, (std::vector<std::string>{"/s/long"}));

    received = Send(RequestBuilder().OpType(12).Path("/s/a"));
    EXPECT_EQ(received.types, (std::vector<int64_t>{5}));
    EXPECT_TRUE(received.itemPaths.empty());
}

}  // namespace
}  // namespace I2::BrowseRoad
