// Messages to the management server and the log manager are recorded in order and answered from
// the script.
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/LogManagerOutbox.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

#include <gtest/gtest.h>

using namespace I2;

// The helper comes from a shared Instance, so Reset at both ends keeps scripted answers and
// recorded requests from passing between tests. Answers are keyed by the class hash of the
// request.
TEST(OutboxTest, ManagementServerAnswersFromTheScript) {
    Utils::VelmarCallHelper* helper = Utils::VelmarCallHelper::Instance(false);
    helper->Reset();
    const uint32_t request = databrowse::BrowseRequest::kClassHash;
    databrowse::BrowseResponse first, standing;
    first.set(databrowse::BrowseResponse::kResponseType, 1);
    standing.set(databrowse::BrowseResponse::kResponseType, 2);

    KeskMessageBase answer;
    EXPECT_EQ(helper->request(databrowse::BrowseRequest(), answer).GetErrNo(), 1001);  // nothing scripted
    helper->QueueAnswer(request, first);
    helper->QueueFailure(request, 5);
    // Queued answers are used up first, in the order queued; the standing one serves once they are
    // gone. So the calls below give type 1, then error 5, then type 2.
    helper->SetStandingAnswer(request, standing);
    ASSERT_TRUE(helper->request(databrowse::BrowseRequest(), answer).IsSuccess());
    EXPECT_TRUE(answer == first);
    EXPECT_EQ(helper->request(databrowse::BrowseRequest(), answer).GetErrNo(), 5);
    ASSERT_TRUE(helper->request(databrowse::BrowseRequest(), answer).IsSuccess());
    EXPECT_TRUE(answer == standing);
    // Four, because a request is recorded however it is answered: the unscripted one and the
    // scripted failure count too.
    EXPECT_EQ(helper->GetRequests().size(), 4u);
    helper->Reset();
}

TEST(OutboxTest, LogManagerMessagesAreRecordedInOrder) {
    LogManagerOutbox* outbox = LogManagerOutbox::Instance();
    outbox->Reset();
    databrowse::BrowseResponse one, two;
    one.set(databrowse::BrowseResponse::kResponseType, 1);
    two.set(databrowse::BrowseResponse::kResponseType, 2);
    ASSERT_TRUE(IdxDbManager::Instance()->SendMsgToLogManager(one).IsSuccess());
    // Arms a failure for one send only. The refused message is not recorded, so three attempts
    // leave two entries, and "two" appears once, from its second try.
    outbox->FailNextSends(1);
    EXPECT_TRUE(IdxDbManager::Instance()->SendMsgToLogManager(two).IsError());
    ASSERT_TRUE(IdxDbManager::Instance()->SendMsgToLogManager(two).IsSuccess());
    std::vector<KeskMessageBase> sent = outbox->GetMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0] == one);
    EXPECT_TRUE(sent[1] == two);
    outbox->Reset();
}
