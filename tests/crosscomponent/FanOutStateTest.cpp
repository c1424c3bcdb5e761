// A fan-out's phases as its entries meet them: a launch, the workers' responses and their ends are
// taken in the phase that expects them; out of order (a response before the launch or after the
// end, a second launch) each is refused with 22 and a log line, the requester is told nothing of
// it, and the fan-out is reported finished once, so that its owner frees it once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/BrowseReqStaticParam.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/CrossServerRoad.h"

namespace I2::CrossServerRoad {
namespace {

using BrowseRoad::End;
using databrowse::BrowseResponse;

constexpr int64_t kHandle = 51;
constexpr int64_t kEnd = databrowse::BROWSE_RESPONSE_END;
constexpr int64_t kResults = databrowse::BROWSE_RESPONSE_RESULTS;
constexpr int64_t kProgress = databrowse::BROWSE_RESPONSE_PROGRESS;
constexpr int64_t kLaunch = -100;  // a step that launches the handler instead of answering it

class FanOutStateTest : public ::testing::Test {
protected:
    void SetUp() override { m_connection = m_server.OpenSession(kHandle); }

    // Prepares handler for a fan-out over two index databases on the test's session; the two
    // workers stay with the test, unqueued, so that the test plays their responses itself.
    KeskError Launch(CrossComponentBrowseReqHandler& handler) {
        databrowse::BrowseRequest request = Across(IdxTest::RequestBuilder::Find("/data/**/*"), "fanout",
                                                   {DatabaseOf("s1", "db1"), DatabaseOf("s2", "db2")}, {});
        BrowseSession session;
        // A second launch finds the session held by the first: it goes on without, as the handler
        // is to refuse it before it sends anything.
        (void)AcquireBrowseSession(session, &request, kHandle, &m_server);
        BrowseResponseHandler outer(session, "worker", "fanout");
        bool answered = false;
        return handler.PrepareCrossServerBrowse(request, nullptr, outer, m_workers, answered);
    }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    FanOutWorkers m_workers;
};

// A response of one of the fan-out's workers (its id as the launch names them).
BrowseResponse WorkerResponse(int64_t type) {
    BrowseResponse response = ResponseOf(type);
    response.set(BrowseResponse::kWorkerId, "fanoutdb1*dummyView*dummyComp");
    return response;
}

TEST_F(FanOutStateTest, EachEntryIsTakenInItsPhaseAndRefusedOutOfOrder) {
    struct Step {
        int64_t type;  // a worker's response, or kLaunch
        int errNo;     // the handler's answer to it
        bool finished;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        FanOutState state;            // the phase after the steps
        std::vector<Answer> answers;  // what the requester got
    };
    const std::vector<Case> cases = {
        {"a worker's end before the launch", {{kEnd, 22, false}}, FanOutState::kPreparing, {}},
        {"items before the launch", {{kResults, 22, false}, {kProgress, 22, false}}, FanOutState::kPreparing, {}},
        {"both workers end", {{kLaunch, 0, false}, {kEnd, 0, false}, {kEnd, 0, true}}, FanOutState::kEnded, {End()}},
        {"a response after the end",
         {{kLaunch, 0, false}, {kEnd, 0, false}, {kEnd, 0, true}, {kEnd, 22, false}, {kResults, 22, false},
          {kProgress, 22, false}},
         FanOutState::kEnded,
         {End()}},
        {"a second launch", {{kLaunch, 0, false}, {kLaunch, 22, false}, {kEnd, 0, false}}, FanOutState::kLaunched, {}},
        {"a launch after the end",
         {{kLaunch, 0, false}, {kEnd, 0, false}, {kEnd, 0, true}, {kLaunch, 22, false}},
         FanOutState::kEnded,
         {End()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_connection->ClearSentMessages();
        auto handler = std::make_unique<CrossComponentBrowseReqHandler>();
        EvLogCapture log;
        int refused = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(::testing::Message() << "step of type " << step.type);
            bool finished = false;
            KeskError err;
            if (step.type == kLaunch) {
                err = Launch(*handler);
            } else {
                BrowseResponse response = WorkerResponse(step.type);
                err = handler->ProcessBrowseResponse(response, finished);
            }
            EXPECT_EQ(err.GetErrNo(), step.errNo) << err.AsString();
            EXPECT_EQ(finished, step.finished);
            if (step.errNo == 22) ++refused;
        }
        EXPECT_EQ(handler->GetState(), c.state);
        EXPECT_EQ(BrowseRoad::Answers(m_connection), c.answers);
        int logged = 0;
        for (const std::string& line : log.Texts()) logged += line.find(" refused: the fan-out is ") != std::string::npos;
        EXPECT_EQ(logged, refused);
        // The workers' streams point at the handler: they go first, then the handler, once.
        m_workers.clear();
        handler.reset();
    }
}

}  // namespace
}  // namespace I2::CrossServerRoad
