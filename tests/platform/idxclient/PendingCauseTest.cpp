// A job's pending cause goes to the management server as a request of its own, recorded in the
// helper's outbox, and is accepted only when the server answers with error code 0.
#include <gtest/gtest.h>

#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

namespace I2 {
namespace {

TEST(PendingCauseTest, TheCauseIsSentAndAcceptedOnlyWithErrorCodeZero) {
    struct Row {
        const char* name;
        bool answered;
        bool withCode;
        int64_t code;
        bool accepted;
    };
    const Row rows[] = {
        {"code 0", true, true, 0, true},
        {"code 3", true, true, 3, false},
        {"no code", true, false, 0, false},
        {"no answer", false, false, 0, false},
    };
    Utils::VelmarCallHelper* helper = Utils::VelmarCallHelper::Instance(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        helper->Reset();
        if (row.answered) {
            App::GenericResp answer;
            if (row.withCode) answer.set(App::GenericResp::kErrorCode, row.code);
            helper->QueueAnswer(App::SetPendingCauseReq::kClassHash, answer);
        }
        const KeskError err = Utils::NoParamSetPendingCause(77, 1, 0xE00013F);
        EXPECT_EQ(err.IsSuccess(), row.accepted) << err.AsString();
        const std::vector<KeskMessageBase> sent = helper->GetRequests();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].getTagID(), App::SetPendingCauseReq::kClassHash);
        const auto request = App::SetPendingCauseReq::CRef(sent[0]);
        EXPECT_EQ(request.get(App::SetPendingCauseReq::kJob), 77);
        EXPECT_EQ(request.get(App::SetPendingCauseReq::kKind), 1);
        EXPECT_EQ(request.get(App::SetPendingCauseReq::kEventId), 0xE00013F);
    }
    helper->Reset();
}

}  // namespace
}  // namespace I2
