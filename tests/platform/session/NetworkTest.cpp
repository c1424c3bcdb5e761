// The network stand-ins: sessions are acquired once at a time, and connections record every send
// in order with its time-out, failing or timing out when told to.
#include "messages/MessageClasses.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

KeskMessageBase Numbered(int64_t value) {
    databrowse::BrowseResponse message;
    message.set(databrowse::BrowseResponse::kResponseType, value);
    return message;
}

int64_t NumberOf(const KeskMessageBase& message) {
    return databrowse::BrowseResponse::CRef(message).get(databrowse::BrowseResponse::kResponseType);
}

}  // namespace

TEST(NetworkTest, SessionsAreAcquiredOneAtATime) {
    CKeskNetworkServer server;
    CKeskNetwork* opened = server.OpenSession(5);
    CKeskNetwork* connection = nullptr;
    EXPECT_EQ(server.AcquireSession(6, connection).GetErrNo(), 2);
    EXPECT_EQ(server.ReleaseSession(5).GetErrNo(), 22);

    ASSERT_TRUE(server.AcquireSession(5, connection).IsSuccess());
    EXPECT_EQ(connection, opened);
    EXPECT_TRUE(server.IsSessionAcquired(5));
    CKeskNetwork* second = nullptr;
    EXPECT_EQ(server.AcquireSession(5, second).GetErrNo(), 16);
    EXPECT_EQ(second, nullptr);

    ASSERT_TRUE(server.ReleaseSession(5).IsSuccess());
    EXPECT_FALSE(server.IsSessionAcquired(5));
    EXPECT_TRUE(server.AcquireSession(5, second).IsSuccess());
    EXPECT_EQ(server.GetAcquireCount(5), 2);
    EXPECT_EQ(server.GetReleaseCount(5), 1);
}

TEST(NetworkTest, SendsAreRecordedInOrderUntilToldToFailOrTimeOut) {
    CKeskNetwork connection("peer");
    bool timedOut = true;
    ASSERT_TRUE(connection.SendXMLMessage(Numbered(1), 0, 20, timedOut).IsSuccess());
    EXPECT_FALSE(timedOut);
    ASSERT_TRUE(connection.SendXMLMessage(Numbered(2), 0, 30, timedOut).IsSuccess());

    connection.FailSendsAfter(1, 5);
    EXPECT_TRUE(connection.SendXMLMessage(Numbered(3), 0, 20, timedOut).IsSuccess());
    EXPECT_EQ(connection.SendXMLMessage(Numbered(4), 0, 20, timedOut).GetErrNo(), 5);
    EXPECT_FALSE(timedOut);
    connection.FailSendsAfter(-1);
    connection.TimeOutSendsAfter(0);
    EXPECT_TRUE(connection.SendXMLMessage(Numbered(5), 0, 20, timedOut).IsError());
    EXPECT_TRUE(timedOut);
    connection.TimeOutSendsAfter(-1);

    std::vector<CKeskNetwork::SentMessage> sent = connection.GetSentMessages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(NumberOf(sent[0].message), 1);
    EXPECT_EQ(NumberOf(sent[1].message), 2);
    EXPECT_EQ(NumberOf(sent[2].message), 3);
    EXPECT_EQ(sent[1].timeout, 30);

    // After an abort nothing goes out; the status given is kept.
    connection.FailAbort(9);
    EXPECT_EQ(connection.AbortConnection(CKeskNetworkStatus{2, -1, 2}, 30, false).GetErrNo(), 9);
    connection.FailAbort(0);
    ASSERT_TRUE(connection.AbortConnection(CKeskNetworkStatus{2, -1, 2}, 30, false).IsSuccess());
    EXPECT_TRUE(connection.IsAborted());
    EXPECT_EQ(connection.GetAbortStatus().code, -1);
    EXPECT_EQ(connection.SendXMLMessage(Numbered(6), 0, 20, timedOut).GetErrNo(), 1003);
    EXPECT_EQ(connection.GetSentCount(), 3u);

    EXPECT_FALSE(connection.IsPeerVQ());
    connection.SetPeerVQ(true);
    EXPECT_TRUE(connection.IsPeerVQ());
    EXPECT_EQ(connection.GetConnectionStr(), "peer");
}

// A sink takes each send in place of the record, one at a time, in the order of the sends, and its
// failure is the send's; a scripted failure still refuses the send before the sink sees it.
TEST(NetworkTest, ASinkTakesEverySendInOrderInPlaceOfTheRecord) {
    CKeskNetwork connection("host");
    std::vector<int64_t> taken;
    std::atomic<int> inside{0};
    bool overlapped = false;
    connection.SetSink([&](const KeskMessageBase& message) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        taken.push_back(NumberOf(message));
        inside.fetch_sub(1);
        return NumberOf(message) == 99 ? FXErrorUtil::ErrorErrNo(IDX_HERE, 28, "full") : KeskError();
    });

    // Two senders at once: each one's sends keep their order and no two reach the sink together.
    constexpr int kPerSender = 500;
    auto send = [&connection](int64_t first) {
        bool timedOut = false;
        for (int64_t n = first; n < first + kPerSender; ++n) (void)connection.SendXMLMessage(Numbered(n), 0, 20, timedOut);
    };
    std::thread one(send, 1000);
    std::thread two(send, 5000);
    one.join();
    two.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(taken.size(), 2u * kPerSender);
    std::vector<int64_t> ofOne, ofTwo;
    for (int64_t n : taken) (n < 5000 ? ofOne : ofTwo).push_back(n);
    ASSERT_EQ(ofOne.size(), size_t{kPerSender});
    ASSERT_EQ(ofTwo.size(), size_t{kPerSender});
    for (int i = 0; i < kPerSender; ++i) {
        EXPECT_EQ(ofOne[i], 1000 + i);
        EXPECT_EQ(ofTwo[i], 5000 + i);
    }

    bool timedOut = false;
    EXPECT_EQ(connection.SendXMLMessage(Numbered(99), 0, 20, timedOut).GetErrNo(), 28);
    connection.FailSendsAfter(0, 5);
    EXPECT_EQ(connection.SendXMLMessage(Numbered(7), 0, 20, timedOut).GetErrNo(), 5);
    connection.FailSendsAfter(-1);
    EXPECT_EQ(taken.back(), 99);
    EXPECT_EQ(connection.GetSentCount(), 0u);

    // Without a sink the connection records again.
    connection.SetSink(nullptr);
    ASSERT_TRUE(connection.SendXMLMessage(Numbered(8), 0, 20, timedOut).IsSuccess());
    EXPECT_EQ(connection.GetSentCount(), 1u);
    EXPECT_EQ(taken.size(), 2u * kPerSender + 1);
}
