// The default management-server requests of a commit: each reaches the management server's
// outbox with its fields, and its answer decides success (accepted), or a failure (refused, or
// no answer at all).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"
#include "playback/ManagementServerRequests.h"

namespace I2 {
namespace {

constexpr uint32_t kValidateClass = App::SetValidateLargeFilesPropReq::kClassHash;
constexpr uint32_t kResetClass = App::ResetLastBackupTimeReq::kClassHash;

// kWithoutCode and kNone differ in the queue: the first puts in an answer whose error code was
// never set, the second puts in nothing at all.
enum class Answer { kAccepted, kRefused, kWithoutCode, kNone };

struct RequestCase {
    const char* name;
    Answer answer;
    int errNo;  // 0: success
};

// Only an explicit error code of 0 counts as success. The three failures share error number 1001,
// so a caller cannot tell them apart by number.
const std::vector<RequestCase> kCases = {
    {"accepted", Answer::kAccepted, 0},
    {"refused", Answer::kRefused, 1001},
    {"answer without an error code", Answer::kWithoutCode, 1001},
    {"no answer", Answer::kNone, 1001},
};

// Must run before the request is made, since the answer has to be waiting under the request's
// class hash by then.
void Script(uint32_t requestClass, Answer answer) {
    Utils::VelmarCallHelper* helper = Utils::VelmarCallHelper::Instance(false);
    App::GenericEntityResponse response;
    if (answer == Answer::kAccepted) response.set(App::GenericEntityResponse::kErrorCode, 0);
    // The 7 stands for a nonzero code; the table expects 1001 for this case, so the answer's own
    // code does not become the error number.
    if (answer == Answer::kRefused) response.set(App::GenericEntityResponse::kErrorCode, 7);
    if (answer != Answer::kNone) helper->QueueAnswer(requestClass, response);
}

class ManagementServerRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ManagementServerRequests::Install(nullptr);
        // The helper is shared by the whole process, so requests and unused answers of an earlier
        // test would otherwise still be there.
        Utils::VelmarCallHelper::Instance(false)->Reset();
    }
    void TearDown() override { Utils::VelmarCallHelper::Instance(false)->Reset(); }
};

TEST_F(ManagementServerRequestsTest, ValidateLargeFilesPropertyIsSentAndItsAnswerDecides) {
    for (const RequestCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Called again for each case to empty the outbox; without it the second case would find
        // two requests and fail the size check below.
        SetUp();
        Script(kValidateClass, c.answer);
        KeskError err = ManagementServerRequests::Instance()->SetValidateLargeFilesProperty("a1b2", 77);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        const std::vector<KeskMessageBase> sent = Utils::VelmarCallHelper::Instance(false)->GetRequests();
        // An assertion rather than an expectation, because sent[0] is read next and must exist; a
        // failure here also skips the remaining cases.
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].getTagID(), kValidateClass);
        const App::SetValidateLargeFilesPropReq::CRef validate(sent[0]);
        EXPECT_EQ(validate.get(App::SetValidateLargeFilesPropReq::kAppGuid), "a1b2");
        EXPECT_EQ(App::SetValidateLargeFilesPropReq::CRef(sent[0]).get(App::SetValidateLargeFilesPropReq::kJob), 77);
    }
}

TEST_F(ManagementServerRequestsTest, ResetOfLastBackupTimeIsSentAndItsAnswerDecides) {
    for (const RequestCase& c : kCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Script(kResetClass, c.answer);
        // The 32 lowercase digits must arrive in the request as uppercase groups of 8-4-4-4-12, as
        // the last check of the loop shows.
        const std::string vqGuid = ConvertIndexingToVQGuid("00112233445566778899aabbccddeeff");
        KeskError err = ManagementServerRequests::Instance()->ResetLastBackupTime(vqGuid);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        const std::vector<KeskMessageBase> sent = Utils::VelmarCallHelper::Instance(false)->GetRequests();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].getTagID(), kResetClass);
        EXPECT_EQ(App::ResetLastBackupTimeReq::CRef(sent[0]).get(App::ResetLastBackupTimeReq::kAppGuid),
                  "00112233-4455-6677-8899-AABBCCDDEEFF");
    }
}

}  // namespace
}  // namespace I2
