// Browses fanned out over index databases, from two sessions at once and with a stop among them:
// each session's workers ask their servers one after another on the session's own lane, the
// servers' own requests fan out over two components inside them, and every answer merges under
// the shared handler's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    auto proceed = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = proceed->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> answering = started->get_future();
    ScriptedServer waiting;
    waiting.beforeAnswer = [go, started]() {
        started->set_value();
        go.wait();
    };
    Script("srv-w", waiting);
    const SubclientIndex& c = Indexes()[2];
    const databrowse::BrowseRequest request =
        Across(RequestBuilder::Browse("/"), m_session, {DatabaseOf("srv-w", "dbw"), DatabaseOf(c.server, c.guid)},
               {SubclientOf({"", "dbw", 71, "", 0, 0, {}, {}}), SubclientOf(c)});
    Queue(request);
    answering.wait();
    // The entry that acquired the session has returned long since: the fan-out holds it.
    Queue(AcrossAll(RequestBuilder::Browse("/"), m_session + "-again"));
    for (int i = 0; i < 2000 && BrowseRoad::Answers(m_connection).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(BrowseRoad::Answers(m_connection), std::vector<Answer>{Error(1, "Please wait while your previous request is being processed")});
    EXPECT_TRUE(m_server.IsSessionAcquired(kHandle));
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 0);
    proceed->set_value();
    BrowseRoad::WaitForPools();
    EXPECT_EQ(BrowseRoad::Answers(m_connection).back(), End());
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
}

}  // namespace
}  // namespace I2::CrossServerRoad
