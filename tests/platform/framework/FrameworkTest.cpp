// The handler parameter, browse sessions and the browse response stream over a recorded connection.
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

#include <gtest/gtest.h>

#include <memory>

using namespace I2;

namespace {

using databrowse::BrowseResponse;

int64_t TypeOf(const KeskMessageBase& response) {
    return BrowseResponse::CRef(response).get(BrowseResponse::kResponseType);
}

size_t ItemCountOf(const KeskMessageBase& response) {
    return BrowseResponse::CRef(response).get(BrowseResponse::kResult).get(databrowse::BrowseResult::kItems).size();
}

databrowse::BrowseData Item() { return databrowse::BrowseData(); }

}  // namespace

TEST(MsgHandlerParamTest, AcquiresRepliesAndReleasesItsSession) {
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(42);
    auto param = std::make_unique<MsgHandlerParam>(new databrowse::BrowseRequest(), 42, &server);
    EXPECT_EQ(param->ReplyRequest(databrowse::BrowseResponse(), "data validation", 20).GetErrNo(), 22);

    ASSERT_TRUE(param->AcquireSession().IsSuccess());
    EXPECT_EQ(param->GetConnection(), connection);
    ASSERT_TRUE(param->ReplyRequest(databrowse::BrowseResponse(), "data validation", 20).IsSuccess());
    connection->TimeOutSendsAfter(0);
    KeskError timedOut = param->ReplyRequest(databrowse::BrowseResponse(), "data validation", 20);
    EXPECT_TRUE(timedOut.IsError());
    EXPECT_NE(timedOut.GetText().find("data validation"), std::string::npos);
    EXPECT_NE(timedOut.GetText().find("TimedOut:[true]"), std::string::npos);
    ASSERT_EQ(connection->GetSentCount(), 1u);
    EXPECT_EQ(connection->GetSentMessages()[0].timeout, 20);

    ASSERT_TRUE(param->ReleaseSession().IsSuccess());
    EXPECT_FALSE(server.IsSessionAcquired(42));
    EXPECT_TRUE(param->ReleaseSession().IsSuccess());  // nothing held: nothing to do

    // The request can be handed on; the parameter then frees nothing of it.
    std::unique_ptr<KeskMessageBase> request(param->DetachRequest());
    EXPECT_NE(request, nullptr);
    EXPECT_EQ(param->GetRequest(), nullptr);

    MsgHandlerParam noServer(nullptr, 1, nullptr);
    EXPECT_EQ(noServer.AcquireSession().GetErrNo(), 22);
}

TEST(BrowseSessionTest, OnlyTheOwnerReleasesTheSession) {
    CKeskNetworkServer server;
    server.OpenSession(7);
    {
        BrowseSession session(&server, 7);
        ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 7, &server).IsSuccess());
        BrowseSession busy;
        EXPECT_TRUE(AcquireBrowseSession(busy, nullptr, 7, &server).IsError());  // still busy
        {
            BrowseSession copy(session);
            BrowseSession assigned;
            assigned = session;
            EXPECT_EQ(copy.GetConnection(), session.GetConnection());
            EXPECT_FALSE(copy.ReleasesOnDestruction());
        }
        EXPECT_TRUE(server.IsSessionAcquired(7));  // the copies released nothing
    }
    EXPECT_FALSE(server.IsSessionAcquired(7));
    EXPECT_EQ(server.GetReleaseCount(7), 1);

    BrowseSession session;
    ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 7, &server).IsSuccess());
    ASSERT_TRUE(ReleaseBrowseSession(session, nullptr).IsSuccess());
    ASSERT_TRUE(ReleaseBrowseSession(session, nullptr).IsSuccess());  // repeat harmless
    EXPECT_EQ(server.GetReleaseCount(7), 2);
    { BrowseSession unacquired(&server, 7); }  // no connection: releases nothing
    EXPECT_EQ(server.GetReleaseCount(7), 2);
}

TEST(BrowseResponseHandlerTest, ResponsesLeaveInCallOrderWithItemsBuffered) {
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(3);
    BrowseSession session;
    ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 3, &server).IsSuccess());
    {
        BrowseResponseHandler handler(session, "worker-1", "sid-1");
        for (size_t i = 0; i < BrowseResponseHandler::kItemsPerResponse + 5; ++i) {
            ASSERT_TRUE(handler.HandleDataQueryResult("q1", Item()).IsSuccess());
        }
        ASSERT_TRUE(handler.HandleDataQueryResult("q2", Item()).IsSuccess());  // another query: q1's rest goes
        ASSERT_TRUE(handler.SendProgressResponse().IsSuccess());
        ASSERT_TRUE(handler.SendWarningReponse("careful").IsSuccess());
        ASSERT_TRUE(handler.SendErrorMessage("went wrong", 12).IsSuccess());
        ASSERT_TRUE(handler.HandleDataQueryResult("q3", Item()).IsSuccess());
        ASSERT_TRUE(handler.SendEndResponse().IsSuccess());
        ASSERT_TRUE(handler.HandleDataQueryResult("q4", Item()).IsSuccess());  // sent when destroyed
    }
    std::vector<CKeskNetwork::SentMessage> sent = connection->GetSentMessages();
    std::vector<int64_t> types;
    for (const auto& message : sent) types.push_back(TypeOf(message.message));
    EXPECT_EQ(types, (std::vector<int64_t>{0, 0, 0, 6, 4, 3, 0, 5, 0}));
    EXPECT_EQ(ItemCountOf(sent[0].message), BrowseResponseHandler::kItemsPerResponse);
    EXPECT_EQ(ItemCountOf(sent[1].message), 5u);
    EXPECT_EQ(ItemCountOf(sent[2].message), 1u);
    const databrowse::BrowseError::CRef error = BrowseResponse::CRef(sent[5].message).get(BrowseResponse::kErrors)[0];
    EXPECT_EQ(error.get(databrowse::BrowseError::kErrorNumber), 12);
    EXPECT_EQ(error.get(databrowse::BrowseError::kErrorText), "went wrong");
    for (const auto& message : sent) {
        EXPECT_EQ(BrowseResponse::CRef(message.message).get(BrowseResponse::kWorkerId), "worker-1");
        EXPECT_EQ(message.timeout, BrowseResponseHandler::kSendTimeout);
    }
}

TEST(BrowseResponseHandlerTest, AFailedSendIsReportedAndACopyNeverRepeatsItems) {
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(4);
    BrowseSession session;
    ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 4, &server).IsSuccess());
    {
        BrowseResponseHandler handler(session, "w", "s");
        ASSERT_TRUE(handler.HandleDataQueryResult("q", Item()).IsSuccess());
        BrowseResponseHandler copy(handler);
        ASSERT_TRUE(copy.SendEndResponse().IsSuccess());  // the copy holds no item of handler's
        connection->FailSendsAfter(1);
        EXPECT_TRUE(handler.SendErrorMessage("x", 1).IsError());
        connection->FailSendsAfter(-1);
    }
    std::vector<CKeskNetwork::SentMessage> sent = connection->GetSentMessages();
    ASSERT_EQ(sent.size(), 2u);  // the copy's end, then handler's item; its error failed
    EXPECT_EQ(TypeOf(sent[0].message), 5);
    EXPECT_EQ(TypeOf(sent[1].message), 0);

    BrowseResponseHandler unconnected;
    EXPECT_EQ(unconnected.SendEndResponse().GetErrNo(), 22);
}

// A borrowing copy of a session never gives it back: only the owner does, once. A copy that did
// could end the hold of a later request that acquired the same session meanwhile.
TEST(BrowseSessionTest, ReleasingABorrowingCopyLeavesTheSessionHeld) {
    CKeskNetworkServer server;
    server.OpenSession(9);
    {
        BrowseSession owner;
        ASSERT_TRUE(AcquireBrowseSession(owner, nullptr, 9, &server).IsSuccess());
        BrowseSession borrowed(owner);
        EXPECT_TRUE(ReleaseBrowseSession(borrowed, nullptr).IsSuccess());
        EXPECT_EQ(borrowed.GetConnection(), nullptr);
        EXPECT_TRUE(server.IsSessionAcquired(9));
        EXPECT_EQ(server.GetReleaseCount(9), 0);
    }
    EXPECT_FALSE(server.IsSessionAcquired(9));
    EXPECT_EQ(server.GetReleaseCount(9), 1);
}

// A copy that takes the hold over gives the session back, once, and the object that acquired it
// no longer does; a hold already given back cannot be taken over, and a later acquisition of the
// same session is no business of the earlier copies.
TEST(BrowseSessionTest, ACopyThatTakesTheHoldOverIsTheOneThatReleases) {
    CKeskNetworkServer server;
    server.OpenSession(12);
    auto taker = std::make_unique<BrowseSession>();
    {
        BrowseSession owner;
        ASSERT_TRUE(AcquireBrowseSession(owner, nullptr, 12, &server).IsSuccess());
        *taker = owner;
        EXPECT_TRUE(TakeOverBrowseSession(*taker));
        EXPECT_TRUE(taker->ReleasesOnDestruction());
        EXPECT_FALSE(owner.ReleasesOnDestruction());
    }
    EXPECT_TRUE(server.IsSessionAcquired(12));  // the owner let go without releasing
    EXPECT_EQ(server.GetReleaseCount(12), 0);
    BrowseSession stale(*taker);
    ASSERT_TRUE(ReleaseBrowseSession(*taker, nullptr).IsSuccess());
    EXPECT_FALSE(server.IsSessionAcquired(12));
    EXPECT_EQ(server.GetReleaseCount(12), 1);
    EXPECT_FALSE(TakeOverBrowseSession(stale));  // given back: nothing to take over

    BrowseSession later;
    ASSERT_TRUE(AcquireBrowseSession(later, nullptr, 12, &server).IsSuccess());
    ASSERT_TRUE(ReleaseBrowseSession(*taker, nullptr).IsSuccess());  // repeat harmless
    taker.reset();
    EXPECT_TRUE(server.IsSessionAcquired(12));  // still the later request's
    EXPECT_EQ(server.GetReleaseCount(12), 1);
    ASSERT_TRUE(ReleaseBrowseSession(later, nullptr).IsSuccess());
    EXPECT_EQ(server.GetReleaseCount(12), 2);
}

// A session that could not be acquired (busy) is still answered on the requester's connection.
TEST(BrowseResponseHandlerTest, AnswersASessionItCouldNotAcquire) {
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(10);
    BrowseSession busy(&server, 10);
    BrowseResponseHandler handler(busy, "w", "s");
    ASSERT_TRUE(handler.SendErrorMessage("wait", 1).IsSuccess());
    EXPECT_EQ(connection->GetSentCount(), 1u);
    BrowseResponseHandler unknown(BrowseSession(&server, 11), "w", "s");
    EXPECT_EQ(unknown.SendEndResponse().GetErrNo(), 22);
}
