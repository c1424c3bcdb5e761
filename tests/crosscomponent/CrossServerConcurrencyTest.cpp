// Browses fanned out over index databases, from two sessions at once and with a stop among them:
// each session's workers ask their servers one after another on the session's own lane, the
// servers' own requests fan out over two components inside them, and every answer merges under
// the shared handler's lock. A browse over a subclient's checkpoint databases runs beside plain
// browses of one of them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crosscomponent/CheckpointRoad.h"
#include "crosscomponent/CrossServerRoad.h"

namespace I2::CrossServerRoad {
namespace {

using BrowseRoad::End;
using BrowseRoad::Error;
using CrossComponentRoad::kWorkerFailed;
using CrossComponentRoad::NotResults;
using CrossComponentRoad::ExpectTwoSessionsAnsweredAtOnce;

// Every file of both components of the three indexes, by size.
const Names kEveryFileBySize = {"/data/c2.txt",     "/data/a1.txt", "/data/b1.txt", "/data/c1.txt",
                                "/data/common.txt", "/data/a2.bin", "/data/b2.bin", "/data/c3.bin"};

databrowse::BrowseRequest OverBothComponents(const std::string& session) {
    RequestBuilder builder = RequestBuilder::Find("/data/**/*");
    builder.DataQuery("q", 0, 100, {2}, 1);
    return AcrossAll(CrossComponentRoad::OverViews(std::move(builder)), session);
}

class CrossServerConcurrencyTest : public CrossServerSuite {};

// Two sessions ask at once, round after round: each gets its own whole answer, ended once and
// nothing after it, and gives its session back once.
TEST_F(CrossServerConcurrencyTest, TwoSessionsBrowseAcrossServersAtOnceAndEachGetsItsOwnAnswer) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        IdxSrvClient::ClearRoutedRequests();
        ExpectTwoSessionsAnsweredAtOnce(
            m_server, {kHandle, kOtherHandle}, {m_connection, m_other},
            [&](int side, int64_t handle) {
                Queue(OverBothComponents(m_session + (side == 0 ? "A" : "B") + std::to_string(round)), handle);
            },
            kEveryFileBySize);
        // Each session's requests one after another; six in all.
        const std::vector<RoutedRequest> routed = RoutedRequestsOnly();
        EXPECT_EQ(routed.size(), 6u);
        for (const char* side : {"A", "B"}) {
            const std::string session = m_session + side + std::to_string(round);
            std::vector<RoutedRequest> own;
            for (const RoutedRequest& one : routed) {
                if (SessionIdOf(one).rfind(session + "_", 0) == 0) own.push_back(one);
            }
            ASSERT_EQ(own.size(), 3u);
            for (size_t i = 1; i < own.size(); ++i) EXPECT_GT(own[i].begin, own[i - 1].end);
        }
    }
}

// A stop of the session while its servers send progress: each server is sent a stop for its
// request, every worker ends, and the requester gets one error and one end.
TEST_F(CrossServerConcurrencyTest, AStopWhileServersSendProgressStopsThemAndEndsTheAnswerOnce) {
    std::vector<ScriptedServer> servers(3);
    const Names names = {"srv-p1", "srv-p2", "srv-p3"};
    for (size_t i = 0; i < servers.size(); ++i) {
        servers[i].progressUntilStopped = true;
        Script(names[i], servers[i]);
    }
    const databrowse::BrowseRequest request =
        Across(RequestBuilder::Browse("/"), m_session,
               {DatabaseOf("srv-p1", "dbp1"), DatabaseOf("srv-p2", "dbp2"), DatabaseOf("srv-p3", "dbp3")},
               {SubclientOf({"", "dbp1", 41, "", 0, 0, {}, {}}), SubclientOf({"", "dbp2", 42, "", 0, 0, {}, {}}),
                SubclientOf({"", "dbp3", 43, "", 0, 0, {}, {}})});
    Queue(request);
    for (int i = 0; i < 4000 && servers[0].progressSent->load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(servers[0].progressSent->load(), 0);

    Queue(BrowseRoad::Stamp(RequestBuilder::Stop(), m_session), kOtherHandle);
    BrowseRoad::WaitForPools();
    EXPECT_EQ(BrowseRoad::Answers(m_connection), (std::vector<Answer>{Error(1, kWorkerFailed), End()}));
    EXPECT_TRUE(BrowseRoad::Answers(m_other).empty());  // a stop answers nothing
    // Every server was stopped, once: the first while it sent progress, the others at their first.
    for (const ScriptedServer& server : servers) EXPECT_EQ(server.stops->load(), 1);
    EXPECT_EQ(servers[1].progressSent->load(), 0);
    EXPECT_EQ(servers[2].progressSent->load(), 0);
    int stopsSent = 0;
    for (const RoutedRequest& routed : IdxSrvClient::RoutedRequests()) stopsSent += routed.stop ? 1 : 0;
    EXPECT_EQ(stopsSent, 3);
    EXPECT_EQ(RoutedRequestsOnly().size(), 3u);
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
}

// The requester's session stays the fan-out's until its end: a second request on it while a
// server still answers is told to wait, and the session is given back once, after the end.
TEST_F(CrossServerConcurrencyTest, ASecondRequestOfTheSessionWhileServersAnswerIsToldToWait) {
    const SubclientIndex& c = Indexes()[2];
    ExpectSessionHeldWhileServerAnswers(
        "srv-w",
        Across(RequestBuilder::Browse("/"), m_session, {DatabaseOf("srv-w", "dbw"), DatabaseOf(c.server, c.guid)},
               {SubclientOf({"", "dbw", 71, "", 0, 0, {}, {}}), SubclientOf(c)}),
        AcrossAll(RequestBuilder::Browse("/"), m_session + "-again"));
}

}  // namespace
}  // namespace I2::CrossServerRoad

namespace I2::CheckpointRoad {
namespace {

class CheckpointConcurrencyTest : public CheckpointSuite {};

// A browse over the three checkpoints on one session while another session browses c1 itself, on
// the database pool's lane of c1, round after round: the checkpoints' requests read c1 on the
// workers' threads while the plain browse reads it on its own, and each session gets its own whole
// answer, ended once, and gives its session back once.
TEST_F(CheckpointConcurrencyTest, ACheckpointBrowseBesidePlainBrowsesOfOneCheckpointEachGetTheirOwnAnswer) {
    auto sortedFind = [] {
        RequestBuilder builder = RequestBuilder::Find("/data/**/*");
        builder.DataQuery("q", 0, 100, {2}, 1);
        return builder;
    };
    const Names everyCycle = {"/data/c2.txt", "/data/a1.txt", "/data/b1.txt", "/data/c1.txt",
                              "/data/a2.txt", "/data/b2.txt", "/data/a3.txt"};
    const Names firstCycle = {"/data/a1.txt", "/data/a2.txt", "/data/a3.txt"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        IdxSrvClient::ClearRoutedRequests();
        CrossComponentRoad::ExpectTwoSessionsAnsweredAtOnce(
            m_server, {kHandle, kOtherHandle}, {m_connection, m_other},
            [&](int side, int64_t handle) {
                const std::string session = m_session + (side == 0 ? "C" : "P") + std::to_string(round);
                if (side == 0) {
                    Queue(ToSubclient(sortedFind(), session), handle);
                    return;
                }
                RequestBuilder plain = sortedFind();
                plain.Database(kBackupSet, Cycles().front().db);
                Queue(BrowseRoad::Stamp(std::move(plain), session), handle);
            },
            std::vector<Names>{everyCycle, firstCycle});
        EXPECT_EQ(CrossServerRoad::RoutedRequestsOnly().size(), Cycles().size());
    }
}

// The requester's session stays the checkpoint browse's until its end: a second request on it
// while a checkpoint is still answered is told to wait, and the session is given back once, after
// the end.
TEST_F(CheckpointConcurrencyTest, ASecondRequestOfTheSessionWhileACheckpointAnswersIsToldToWait) {
    EnterOnly({Checkpoint("cp-w", 100, 200)});
    ExpectSessionHeldWhileServerAnswers("srv-w", ToSubclient(RequestBuilder::Browse("/"), m_session, "srv-w"),
                                        ToSubclient(RequestBuilder::Browse("/"), m_session + "-again", "srv-w"));
}

}  // namespace
}  // namespace I2::CheckpointRoad
