// Requests answered from a restore vector, as a requester sees them: the request handed to
// HandleBrowseReqMsg, run by the browse worker with the real file-system application, the vector
// written beforehand into the job's restore-vector directory, and the answers read back from the
// recorded connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/IdxFileUtils.h"
#include "core/BrowseRoadSupport.h"
#include "core/IdxAppFactory.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/TVarlenSortCache.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseRequest;
using databrowse::BrowseResponse;
using IdxTest::PlayedIndex;
using IdxTest::RequestBuilder;

constexpr int64_t kHandle = 37;
constexpr uint64_t kSynthFullJob = 9001;

class RestoreVectorRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_index = new PlayedIndex(kUnixAppType, "restore-vector-road");
        IdxTest::PlayedJob job;
        job.items = {IdxTest::FileItem("/a")};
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

    // The vector of the synthetic-full job, written as its qualifier writes it: one record per
    // (archive file, offset), the header's job id filled by the caller.
    Indexing::RestoreVectorInfo WriteVector(const std::vector<std::pair<uint64_t, uint32_t>>& afilesAndOrbins) {
        std::string dir;
        EXPECT_TRUE(IndexDirManager::Instance()->GetRstVecDir("client1", 1, kSynthFullJob, dir).IsSuccess());
        TVarlenSortCache cache;
        EXPECT_EQ(cache.Initialize(3, sizeof(RestoreRecord), "road", dir, true, true, nullptr), 0);
        uint64_t offset = 0;
        for (const auto& [afile, orbin] : afilesAndOrbins) {
            RestoreRecord record;
            record.SetAfileId(afile);
            record.SetAfileOffset(offset += 100);
            record.SetOrbinId(orbin);
            record.SetAppSize(10);
            cache.AddFieldToKey(afile);
            cache.AddFieldToKey(offset);
            cache.AddFieldToKey(orbin);
            EXPECT_TRUE(cache.FinishKey().IsSuccess());
            EXPECT_EQ(cache.StoreCurrentKeywithVal(&record), 0);
        }
        EXPECT_EQ(cache.Close(true), 0);
        Indexing::RestoreVectorInfo info;
        info.set(Indexing::RestoreVectorInfo::kJob, std::to_string(kSynthFullJob));
        auto* fsApp = dynamic_cast<IdxFSApp*>(m_app.get());
        EXPECT_TRUE(fsApp->CreateRestoreVector(&cache, dir, &info, nullptr, "", nullptr).IsSuccess());
        return info;
    }

    std::vector<BrowseResponse> Send(BrowseRequest request) {
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(request), kHandle, &m_server))
                        .IsSuccess());
        WaitForPools();
        std::vector<BrowseResponse> responses;
        for (const CKeskNetwork::SentMessage& sent : m_connection->GetSentMessages()) {
            responses.emplace_back(BrowseResponse::CRef(sent.message).message());
        }
        m_connection->ClearSentMessages();
        return responses;
    }

    BrowseRequest SynthFullStreamRequest() {
        BrowseRequest request = Stamp(RequestBuilder::Browse("/"), m_session);
        Target(request).set(databrowse::IndexTarget::kJob, static_cast<int64_t>(kSynthFullJob));
        Target(request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kSynthFullStream, 1);
        return request;
    }

    static PlayedIndex* s_index;
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
};

PlayedIndex* RestoreVectorRoadTest::s_index = nullptr;

TEST_F(RestoreVectorRoadTest, SyntheticFullStreamRequestIsAnsweredWithTheVectorsHeader) {
    const Indexing::RestoreVectorInfo written = WriteVector({{3, 1}, {3, 1}, {5, 2}});
    const std::vector<BrowseResponse> responses = Send(SynthFullStreamRequest());
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].get(BrowseResponse::kResponseType), 0);
    const auto header = responses[0].get(BrowseResponse::kResult).get(databrowse::BrowseResult::kRestoreVectorInfo);
    EXPECT_EQ(Indexing::RestoreVectorInfo(header.message()), written);
    EXPECT_EQ(header.get(Indexing::RestoreVectorInfo::kAfileEntries).size(), 2u);
    EXPECT_EQ(responses[1].get(BrowseResponse::kResponseType), 5);
}

TEST_F(RestoreVectorRoadTest, SyntheticFullStreamRequestWithoutACompleteVectorIsAnError) {
    std::string dir;
    ASSERT_TRUE(IndexDirManager::Instance()->GetRstVecDir("client1", 1, kSynthFullJob, dir).IsSuccess());
    ASSERT_TRUE(Utils::safeRmDir(dir, true, false).IsSuccess());
    const std::vector<BrowseResponse> responses = Send(SynthFullStreamRequest());
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses[0].get(BrowseResponse::kResponseType), 3);
    for (const BrowseResponse& response : responses) {
        EXPECT_FALSE(response.get(BrowseResponse::kResult).has(databrowse::BrowseResult::kRestoreVectorInfo));
    }
}

}  // namespace
}  // namespace I2::BrowseRoad
