// The index client's routed requests over scripted servers: how a server's answers reach the
// callback, what ends the call, and the stop a quitting callback sends to the server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/IdxBrowseResponseCallback.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

namespace I2 {
namespace {

using databrowse::BrowseRequest;
using databrowse::BrowseResponse;

// What a scripted server did: the responses it sends (by type, each named "r<n>"), whether it
// fails after them, and the requests it was given (a stop's session id prefixed with "stop:").
struct ServerScript {
    std::vector<int> types;
    KeskError result;
    std::vector<std::string> given;
};

// The returned function shares ownership of the script. The script thus lives as long as the
// server is registered, and the test can read what was recorded in it after the call.
ServerRoad RoadOf(std::shared_ptr<ServerScript> script) {
    return [script](MsgHandlerParam* given) -> KeskError {
        // The road owns the parameter it is given; the unique_ptr frees it on each of the return
        // paths below.
        std::unique_ptr<MsgHandlerParam> param(given);
        const BrowseRequest::CRef request(*param->GetRequest());
        const std::string session = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
        // A stop is recorded and answered with success straight away: no session is acquired and
        // no response is sent.
        if (request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_STOP) {
            script->given.push_back("stop:" + session);
            return KeskError();
        }
        script->given.push_back(session);
        CKeskNetwork* connection = nullptr;
        KeskError err = param->GetNetworkServer()->AcquireSession(param->GetSessionHandle(), connection);
        if (err.IsError()) return err;
        // The loop sends the whole list whatever the client says to each response. That lets a
        // case check that the client itself ignores what comes after an end or after the callback
        // has quit.
        for (size_t i = 0; i < script->types.size(); ++i) {
            BrowseResponse response;
            response.set(BrowseResponse::kResponseType, script->types[i]);
            response.set(BrowseResponse::kWorkerId, "r" + std::to_string(i));
            bool timedOut = false;
            (void)connection->SendXMLMessage(response, 0, 20, timedOut);  // a refusal is the client's word
        }
        (void)param->GetNetworkServer()->ReleaseSession(param->GetSessionHandle());
        // Returned after the responses are sent and the session is released, so a script can fail
        // after a complete answer as well as in the middle of one.
        return script->result;
    };
}

// Records what reaches it; refuses the responses named, quits from the response quitAt on.
class RecordingCallback : public IdxBrowseResponseCallback {
public:
    KeskError ProcessResponse(BrowseResponse& response) override {
        const std::string name = response.get(BrowseResponse::kWorkerId);
        // Recorded before the refusal is decided, so a refused response still shows up in seen.
        seen.push_back(name);
        if (name == refuse) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Refused");
        return KeskError();
    }
    KeskError PreProcessIndexingRequest(BrowseRequest&) override { return KeskError(); }
    KeskError PostProcessResponse() override { return KeskError(); }
    KeskError ProcessGenericResponse(KeskMessageBase&) override { return KeskError(); }
    // With -1 it never quits. With quitAt = 1 it turns true once "r0" has been recorded, so "r1"
    // must not arrive.
    bool CheckQuitFlag() override { return quitAt >= 0 && static_cast<int>(seen.size()) >= quitAt; }

    std::vector<std::string> seen;
    std::string refuse;
    int quitAt = -1;
};

// The server name in the target is what the request is routed by. The session id "s1_db" comes
// back in the script's record, as "stop:s1_db" when a stop is sent.
BrowseRequest RequestTo(const std::string& server) {
    BrowseRequest request;
    request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "s1_db");
    request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(databrowse::IndexTarget::kIndexDbInfo)
        .set(databrowse::IndexDBInfo::kIndexServer, server);
    return request;
}

TEST(ProcessBrowseReqTest, AServersAnswersReachTheCallbackUntilItsEnd) {
    using databrowse::BROWSE_RESPONSE_END;
    using databrowse::BROWSE_RESPONSE_ERROR;
    using databrowse::BROWSE_RESPONSE_RESULTS;
    struct Case {
        const char* name;
        std::vector<int> types;
        KeskError serverResult;
        std::function<void(RecordingCallback&)> setUp;  // null: a plain callback
        std::vector<std::string> seen;
        std::vector<std::string> given;
        int errNo;  // 0: success
    };
    // Once an end has arrived the call succeeds whatever the server returns: its error 22 gives 0
    // after an end, but 22 without one. A server that returns success without sending an end gives
    // 1001, and a callback that quits gives 1003.
    const Case cases[] = {
        {"results, an error and the end", {BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_ERROR, BROWSE_RESPONSE_END},
         KeskError(), nullptr, {"r0", "r1", "r2"}, {"s1_db"}, 0},
        {"a refused response does not end the call", {BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_END},
         KeskError(), [](RecordingCallback& c) { c.refuse = "r0"; }, {"r0", "r1", "r2"}, {"s1_db"}, 0},
        {"a refused end still ends it", {BROWSE_RESPONSE_END}, KeskError(),
         [](RecordingCallback& c) { c.refuse = "r0"; }, {"r0"}, {"s1_db"}, 0},
        {"nothing after the end", {BROWSE_RESPONSE_END, BROWSE_RESPONSE_RESULTS}, KeskError(), nullptr, {"r0"}, {"s1_db"}, 0},
        {"no end", {BROWSE_RESPONSE_RESULTS}, KeskError(), nullptr, {"r0"}, {"s1_db"}, 1001},
        {"the server fails before its end", {BROWSE_RESPONSE_RESULTS}, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "failed"),
         nullptr, {"r0"}, {"s1_db"}, 22},
        {"the server fails after its end", {BROWSE_RESPONSE_END}, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "failed"), nullptr,
         {"r0"}, {"s1_db"}, 0},
        {"the callback quits: the server is sent a stop", {BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_RESULTS, BROWSE_RESPONSE_END},
         KeskError(), [](RecordingCallback& c) { c.quitAt = 1; }, {"r0"}, {"s1_db", "stop:s1_db"}, 1003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<ServerScript>();
        script->types = c.types;
        script->result = c.serverResult;
        IdxSrvClient::RegisterServer("scripted", "/tmp/scripted-home", RoadOf(script));
        // The list of routed requests is static, so it is emptied to leave just this case's
        // requests for the counts below.
        IdxSrvClient::ClearRoutedRequests();
        RecordingCallback callback;
        // Calling an empty std::function throws, so a case without a setup must be skipped here.
        if (c.setUp) c.setUp(callback);
        BrowseRequest request = RequestTo("scripted");
        KeskError err = IdxSrvClient::ProcessBrowseReq(request, callback);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        EXPECT_EQ(callback.seen, c.seen);
        EXPECT_EQ(script->given, c.given);
        const std::vector<RoutedRequest> routed = IdxSrvClient::RoutedRequests();
        // One entry is expected for each request the server was given, so the quitting case has
        // two: the browse and its stop.
        ASSERT_EQ(routed.size(), c.given.size());
        EXPECT_EQ(routed[0].server, "scripted");
        // The first entry is the browse itself, also in the case where a stop follows it.
        EXPECT_FALSE(routed[0].stop);
        EXPECT_NE(routed[0].end, 0u);
        IdxSrvClient::UnregisterServer("scripted");
    }
    IdxSrvClient::ClearRoutedRequests();
}

TEST(ProcessBrowseReqTest, AnUnknownServerOrASecuredRequestWithoutItsRequestIsRefused) {
    IdxSrvClient::ClearRoutedRequests();
    RecordingCallback callback;
    BrowseRequest request = RequestTo("nowhere");
    KeskError err = IdxSrvClient::ProcessBrowseReq(request, callback);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Index server [nowhere] is not known"), std::string::npos) << err.AsString();

    // Just the header is filled in; the browse request it should carry is absent, which is refused
    // with 22 instead of being routed.
    databrowse::SecuredBrowseRequest secured;
    secured.edit(databrowse::SecuredBrowseRequest::kHeader).set(databrowse::SecuredBrowseHeader::kDb, "db");
    EXPECT_EQ(IdxSrvClient::ProcessBrowseReq(secured, callback).GetErrNo(), 22);
    EXPECT_TRUE(callback.seen.empty());
    // Both refusals come before routing, so neither leaves an entry and the callback hears
    // nothing.
    EXPECT_TRUE(IdxSrvClient::RoutedRequests().empty());
}

}  // namespace
}  // namespace I2
