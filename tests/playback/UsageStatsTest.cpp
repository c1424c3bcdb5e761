// The usage and playback-statistics requests: what counts as the management server's acceptance,
// the failures each returns, and no statistics for a job that is not a backup job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"
#include "playback/UsageStats.h"

using namespace I2;

namespace {

enum class Answer { kAccepted, kNoErrorCode, kRefused, kCallFails };

struct AnswerCase {
    const char* name;
    Answer answer;
    int expectedErrNo;  // 0: success
};

// Queues one outcome for the next request of the given class. A missing error code still queues a
// response, just with that field unset, whereas a failing call queues error 1234 and returns early
// so that no response follows it.
void Script(uint32_t requestClass, Answer answer) {
    Utils::VelmarCallHelper* helper = Utils::VelmarCallHelper::Instance(false);
    App::GenericEntityResponse response;
    switch (answer) {
        case Answer::kAccepted:
            response.set(App::GenericEntityResponse::kErrorCode, 0);
            break;
        case Answer::kRefused:
            response.set(App::GenericEntityResponse::kErrorCode, 17);
            break;
        case Answer::kNoErrorCode:
            break;
        case Answer::kCallFails:
            helper->QueueFailure(requestClass, 1234);
            return;
    }
    helper->QueueAnswer(requestClass, response);
}

// Only an explicit error code of 0 is acceptance. An answer without the field is treated like a
// refusal and gives 1001, while a failed call passes its own 1234 through.
const AnswerCase kCases[] = {
    {"accepted", Answer::kAccepted, 0},
    {"answer without errorCode", Answer::kNoErrorCode, 1001},
    {"non-zero errorCode", Answer::kRefused, 1001},
    {"call fails", Answer::kCallFails, 1234},
};

class UsageStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_home.Path() + "/bs1/db1");
        ASSERT_TRUE(Utils::DumpDbPropsToDisk(m_home.Path() + "/bs1/db1", Indexing::DbProps()).IsSuccess());
        // The helper is shared by all tests in the process, so leftover answers or recorded
        // requests would distort the next test's results and counts.
        Utils::VelmarCallHelper::Instance(false)->Reset();
        m_job.SetClientName("client1");
    }
    void TearDown() override { Utils::VelmarCallHelper::Instance(false)->Reset(); }

    IdxTest::IndexHome m_home{"usage-stats"};
    // The second and third arguments match the bs1/db1 directory made in SetUp, which is where the
    // properties for the statistics are found.
    BackupJobInfo m_job{"job-9", "bs1", "db1", 9};
};

TEST_F(UsageStatsTest, UsageAnswers) {
    for (const AnswerCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // One outcome is queued per call; a send that used none or two would shift the answers of
        // the cases after it.
        Script(App::FSBackupSetUsage::kClassHash, c.answer);
        KeskError err = SendFileSystemUsage(&m_job, 55);
        EXPECT_EQ(err.GetErrNo(), c.expectedErrNo);
        if (c.expectedErrNo == 1001) {
            EXPECT_EQ(err.GetText(),
                      "Received error response while updating 'file system usage update' information.");
        }
    }
    // One request for each of the four cases: a failed call is recorded too, and no failure leads
    // to a retry.
    EXPECT_EQ(Utils::VelmarCallHelper::Instance(false)->GetRequests().size(), 4u);
}

TEST_F(UsageStatsTest, PlaybackStatsAnswers) {
    for (const AnswerCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cases are the same as for usage, but they are queued under the statistics request
        // class and carry a different error text.
        Script(App::IndexPlaybackStats::kClassHash, c.answer);
        KeskError err = SendPlaybackStats(&m_job, 55);
        EXPECT_EQ(err.GetErrNo(), c.expectedErrNo);
        if (c.expectedErrNo == 1001) {
            EXPECT_EQ(err.GetText(), "Received error response while adding 'index playback stats' information.");
        }
    }
}

TEST_F(UsageStatsTest, StatisticsNeedABackupJobAndReadableProperties) {
    IndexingJobInfo browseJob(1, "browse-1", "bs1", "db1", 11);
    // A browse job or a null job is a successful no-op, and the empty request list proves that
    // nothing was sent.
    EXPECT_TRUE(SendPlaybackStats(&browseJob, 1).IsSuccess());
    EXPECT_TRUE(SendPlaybackStats(nullptr, 1).IsSuccess());
    EXPECT_TRUE(Utils::VelmarCallHelper::Instance(false)->GetRequests().empty());

    // No properties were written for this database, so the call fails before any request goes out.
    BackupJobInfo elsewhere("job-10", "bs1", "no-such-db", 10);
    EXPECT_TRUE(SendPlaybackStats(&elsewhere, 1).IsError());
    EXPECT_TRUE(Utils::VelmarCallHelper::Instance(false)->GetRequests().empty());
    // Unlike the statistics call, the usage call rejects a null job with 22.
    EXPECT_EQ(SendFileSystemUsage(nullptr, 1).GetErrNo(), 22);
}

}  // namespace
