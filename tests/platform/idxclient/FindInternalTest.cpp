// The index client's internal find over a scripted browse road: how the answers a road sends
// reach the callback, and how the callback's failures, its quit flag and a missing end end it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbmanager/IndexDirManager.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {
namespace {

using databrowse::BrowseResponse;

// What the scripted road sends: one response per entry, of that type (-1: a message of another
// class), until a send fails. It records the request it was given.
struct Script {
    std::vector<int> types;
    KeskError result;
    std::string requestSession;
    // At most 1 in a run, since the road stops at its first refused send.
    int sendsRefused = 0;
    std::string home;  // the index home the road ran in
};
// The road is installed as a plain function pointer and gets no test context, so it reaches the
// script of the running test through this global. SetUp points it at the fixture's member and
// TearDown clears it.
Script* g_script = nullptr;

// Takes ownership of param and frees it on every return path. The session acquired from the server
// is released after the last send, whether or not a send was refused.
KeskError ScriptedRoad(MsgHandlerParam* param) {
    std::unique_ptr<MsgHandlerParam> owned(param);
    g_script->requestSession = databrowse::BrowseRequest::CRef(*owned->GetRequest())
                                   .get(databrowse::BrowseRequest::kSession)
                                   .get(databrowse::BrowseSession::kSid);
    // Read while the road is running, because the home of a registered server is in force only for
    // that time.
    g_script->home = IndexDirManager::Instance()->GetIndexHome();
    CKeskNetwork* connection = nullptr;
    KeskError err = owned->GetNetworkServer()->AcquireSession(owned->GetSessionHandle(), connection);
    if (err.IsError()) return err;
    for (size_t i = 0; i < g_script->types.size(); ++i) {
        bool timedOut = false;
        KeskError sent;
        if (g_script->types[i] < 0) {
            sent = connection->SendXMLMessage(databrowse::BrowsePath(), 0, 20, timedOut);
        } else {
            BrowseResponse response;
            response.set(BrowseResponse::kResponseType, g_script->types[i]);
            // The index in the script becomes the worker id, so the callback's list shows which
            // responses arrived: progress, results, end with progress left out gives r1, r2.
            response.set(BrowseResponse::kWorkerId, "r" + std::to_string(i));
            sent = connection->SendXMLMessage(response, 0, 20, timedOut);
        }
        // A refused send is how the road learns that the find has stopped reading.
        if (sent.IsError()) {
            ++g_script->sendsRefused;
            break;
        }
    }
    (void)owned->GetNetworkServer()->ReleaseSession(owned->GetSessionHandle());
    // A refused send is not reported here, so where the script's result is success, an error from
    // the find comes from the find or its callback.
    return g_script->result;
}

// Records what reaches it; fails the response named by failAt, quits from quitAt on.
class RecordingCallback : public IdxBrowseResponseCallback {
public:
    KeskError ProcessResponse(BrowseResponse& response) override {
        seen.push_back(response.get(BrowseResponse::kWorkerId));
        // Counted from 1 and checked after recording, so the response that fails is still in seen.
        // Generic messages count as well.
        if (static_cast<int>(seen.size()) == failAt) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Told to fail");
        return KeskError();
    }
    KeskError PreProcessIndexingRequest(databrowse::BrowseRequest&) override { return KeskError(); }
    KeskError PostProcessResponse() override { return KeskError(); }
    KeskError ProcessGenericResponse(KeskMessageBase&) override {
        seen.push_back("generic");
        return KeskError();
    }
    // Answers false quitAt times, then true from there on: with 1, the first check passes and the
    // second quits. A negative value never quits and leaves asked untouched.
    bool CheckQuitFlag() override { return quitAt >= 0 && ++asked > quitAt; }
    bool ShouldProcessProgressMsg() override { return progress; }

    std::vector<std::string> seen;
    int failAt = -1;
    int quitAt = -1;
    int asked = 0;
    bool progress = false;
};

// The index home, the browse road and the registered server are shared beyond one test, so SetUp
// saves the first home and road and TearDown puts them back and unregisters the peer.
class FindInternalTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = IndexDirManager::Instance()->GetIndexHome();
        IndexDirManager::Instance()->SetIndexHome("/tmp/own-home");
        IdxSrvClient::RegisterServer("peer", "/tmp/peer-home");
        m_road = IdxSrvClient::GetLocalBrowseRoad();
        IdxSrvClient::SetLocalBrowseRoad(&ScriptedRoad);
        g_script = &m_script;
        m_request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "s1_fetch");
    }
    void TearDown() override {
        g_script = nullptr;
        IdxSrvClient::SetLocalBrowseRoad(m_road);
        IdxSrvClient::UnregisterServer("peer");
        IndexDirManager::Instance()->SetIndexHome(m_home);
    }

    std::string m_home;
    LocalBrowseRoad m_road = nullptr;
    Script m_script;
    databrowse::BrowseRequest m_request;
};

// Each case runs one find and compares four things: the error it returns, what the callback saw,
// how many sends the road had refused, and the session id that reached the road.
TEST_F(FindInternalTest, AnswersReachTheCallbackInOrderUntilTheEndOrAFailure) {
    using databrowse::BROWSE_RESPONSE_END;
    using databrowse::BROWSE_RESPONSE_ERROR;
    using databrowse::BROWSE_RESPONSE_PROGRESS;
    using databrowse::BROWSE_RESPONSE_RESULTS;
    struct Case {
        const char* name;
        std::vector<int> types;
        std::function<void(RecordingCallback&)> setUp;  // null: a plain callback
        KeskError roadResult;
        std::vector<std::string> seen;
        int errNo;  // 0: success
        int refused;
    };
    // A road that succeeds without sending an end still makes the find fail with 1001. With quitAt
    // 1, r0 gets through, the next check quits with 1003 and the road has one send refused. An
    // error the road returns after its end is passed on, although r0 was delivered.
    const Case cases[] = {
        {"results, an error and the end", {BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_ERROR, BROWSE_RESPONSE_END}, nullptr,
         KeskError(), {"r0", "r1", "r2"}, 0, 0},
        {"progress is left out", {BROWSE_RESPONSE_PROGRESS, BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_END}, nullptr,
         KeskError(), {"r1", "r2"}, 0, 0},
        {"progress when the callback wants it", {BROWSE_RESPONSE_PROGRESS, BROWSE_RESPONSE_END},
         [](RecordingCallback& c) { c.progress = true; }, KeskError(), {"r0", "r1"}, 0, 0},
        {"a message of another class", {-1, BROWSE_RESPONSE_END}, nullptr, KeskError(), {"generic", "r1"}, 0, 0},
        {"no end", {BROWSE_RESPONSE_RESULTS}, nullptr, KeskError(), {"r0"}, 1001, 0},
        {"the callback fails: the road is stopped", {BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_END},
         [](RecordingCallback& c) { c.failAt = 1; }, KeskError(), {"r0"}, 1001, 1},
        {"the callback quits", {BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_END},
         [](RecordingCallback& c) { c.quitAt = 1; }, KeskError(), {"r0"}, 1003, 1},
        {"the road fails after the end", {BROWSE_RESPONSE_END}, nullptr,
         FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "road failed"), {"r0"}, 22, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the whole script also clears the refused count and the recorded session and
        // home of the case before.
        m_script = Script{c.types, c.roadResult, "", 0, ""};
        RecordingCallback callback;
        if (c.setUp) c.setUp(callback);
        IdxSrvClient client;
        ASSERT_TRUE(client.Initialize("", "bs:db", 1).IsSuccess());
        KeskError err = client.FindInternal(m_request, callback);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        EXPECT_EQ(callback.seen, c.seen);
        EXPECT_EQ(m_script.sendsRefused, c.refused);
        EXPECT_EQ(m_script.requestSession, "s1_fetch");
    }
}

// A road that runs a find of its own from inside the callback, as a view link inside a link's
// target does.
struct NestingCallback : RecordingCallback {
    // Each response starts another find with a deeper callback, and nothing here ends the
    // recursion; only the client's limit does. The error then returns through every level, so the
    // recording base method is not reached.
    KeskError ProcessResponse(BrowseResponse& response) override {
        IdxSrvClient inner;
        KeskError err = inner.Initialize("", "bs:db", 1);
        if (err.IsError()) return err;
        databrowse::BrowseRequest request;
        NestingCallback deeper;
        deeper.depth = depth + 1;
        // Noted before the inner find, so the level that is refused a further find still counts.
        maxDepth = std::max(maxDepth, depth);
        err = inner.FindInternal(request, deeper);
        // Has to come before the error check: the limit always ends in an error, and returning
        // first would lose the depth reached below.
        maxDepth = std::max(maxDepth, deeper.maxDepth);
        if (err.IsError()) return err;
        return RecordingCallback::ProcessResponse(response);
    }
    int depth = 1;
    int maxDepth = 0;
};

TEST_F(FindInternalTest, FindsInsideEachOtherEndAtTheirLimitAndEachServerIsServedInItsHome) {
    m_script.types = {databrowse::BROWSE_RESPONSE_END};
    IdxSrvClient client;
    ASSERT_TRUE(client.Initialize("", "bs:db", 1).IsSuccess());
    NestingCallback nesting;
    KeskError err = client.FindInternal(m_request, nesting);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Too many internal finds inside each other [8]"), std::string::npos);
    // A callback at depth d runs inside d finds. With the limit of 8, the callback at depth 8 is
    // the last to run, and the ninth find is the one refused.
    EXPECT_EQ(nesting.maxDepth, IdxSrvClient::kMaxNestedFinds);

    RecordingCallback callback;
    IdxSrvClient uninitialised;
    EXPECT_EQ(uninitialised.FindInternal(m_request, callback).GetErrNo(), 22);
    // Still the home noted by the nested finds, which ran for a client with an empty server name;
    // the uninitialised client's find is expected to fail with 22.
    EXPECT_EQ(m_script.home, "/tmp/own-home");
    // A registered server's request runs in that server's home, on this thread only while it runs.
    IdxSrvClient peer;
    ASSERT_TRUE(peer.Initialize("peer", "bs:db", 1).IsSuccess());
    err = peer.FindInternal(m_request, callback);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(m_script.home, "/tmp/peer-home");
    EXPECT_EQ(IndexDirManager::Instance()->GetIndexHome(), "/tmp/own-home");
    // The uninitialised client was given this same callback, so a single entry shows that only the
    // peer's find delivered something.
    ASSERT_EQ(callback.seen.size(), 1u);

    RecordingCallback unanswered;
    // With no road set, the find fails and the callback is not called. TearDown restores the saved
    // road.
    IdxSrvClient::SetLocalBrowseRoad(nullptr);
    EXPECT_EQ(client.FindInternal(m_request, unanswered).GetErrNo(), 1001);
    EXPECT_TRUE(unanswered.seen.empty());
}

}  // namespace
}  // namespace I2
