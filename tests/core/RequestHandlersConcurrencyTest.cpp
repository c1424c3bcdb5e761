// Playback lanes under load: the logs of one stream wait on one lane in arrival order; work of two
// databases proceeds in parallel.
#include "support/RequestHandlerFixture.h"

#include <vector>

#include "core/PlayBackMsgParam.h"

using namespace I2;
using namespace IdxTest;

namespace {

std::string LogPathOf(const PlayBackMsgParam& item) {
    return Indexing::IdxPlaybackRequest::CRef(*item.GetHandlerParam()->GetRequest())
        .get(Indexing::IdxPlaybackRequest::kLogPath);
}

TEST_F(RequestHandlerTest, LogsOfOneStreamQueueInOrderOnOneLane) {
    const int64_t lane = StreamKey("s1") + Key("db1") + 1;
    LaneGate gate(lane);
    constexpr int kLogs = 20;
    for (int i = 0; i < kLogs; ++i) {
        const std::string path = "/logs/" + std::to_string(i);
        ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(PlaybackRequest("db1", "s1", path))).IsSuccess());
    }
    ASSERT_TRUE(WaitForPending(lane, kLogs));
    std::vector<void*> taken;
    ASSERT_EQ(IdxCTreeDbManager::Instance()->GetDbPool()->fetchQueuedWorkers(lane, taken, 100, &IdxCTreeApp::PlayLogFile),
              static_cast<size_t>(kLogs));
    for (int i = 0; i < kLogs; ++i) {
        std::unique_ptr<PlayBackMsgParam> item(static_cast<PlayBackMsgParam*>(taken[i]));
        EXPECT_EQ(LogPathOf(*item), "/logs/" + std::to_string(i));
        EXPECT_EQ(item->GetStreamSerial(), lane);
    }
}

TEST_F(RequestHandlerTest, TwoDatabasesProceedInParallel) {
    // db1's lane is held busy; db2's log still passes its check and reaches its stream lane.
    LaneGate db1(Key("db1"));
    const int64_t db2Stream = StreamKey("s2") + Key("db2") + 1;
    LaneGate db2(db2Stream);
    ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(PlaybackRequest("db1", "s1", "/logs/a"))).IsSuccess());
    ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(PlaybackRequest("db2", "s2", "/logs/b"))).IsSuccess());
    EXPECT_TRUE(WaitForPending(db2Stream, 1));
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetDbPool()->getPendingWorkCount(Key("db1")), 1u);
    db1.Open();
    db2.Open();
    WaitForIdle();
    EXPECT_EQ(m_connection->GetSentCount(), 0u);  // playback never answers
}

}  // namespace
