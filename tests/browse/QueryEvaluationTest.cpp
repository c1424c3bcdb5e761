// Query evaluation with progress: the progress messages of a long search and the quit check.
#include <gtest/gtest.h>

#include <string>

#include "base/Clock.h"
#include "core/BrowseState.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"
#include "qualify/ProgressCallback.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"
#include "support/BrowseTestSupport.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

// Response type by which progress messages are told apart from other messages on the connection.
constexpr int64_t kProgressResponse = 6;

// The connection is not cleared between calls, so this is a running total; the comparison adds 1
// for a match and 0 otherwise.
int ProgressMessages(CKeskNetwork* connection) {
    int count = 0;
    for (const auto& sent : connection->GetSentMessages()) {
        count += databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResponseType) == kProgressResponse;
    }
    return count;
}

TEST(QueryEvaluationTest, ProgressAtMostOncePerMinuteAndStopOnQuit) {
    // Time moves only by Advance. The clock must be in place before the progress object is built,
    // because the first minute is measured from there.
    Utils::FakeClock clock(1000);
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(5);
    BrowseSession session;
    ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 5, &server).IsSuccess());
    BrowseResponseHandler handler(session, "w", "s");
    IndexingJobInfo job(1, "browse", "bs1", "db1", 0);
    ProgressCallback progress(&handler, &job);

    struct Step {
        int64_t advance;
        int messages;
    };
    // Nothing within the first minute, one just past it, the next a minute after that one.
    const Step steps[] = {{30, 0}, {30, 0}, {1, 1}, {59, 1}, {1, 1}, {1, 2}};
    for (const Step& step : steps) {
        clock.Advance(step.advance);
        // True means the search may go on, whether or not a message was due.
        EXPECT_TRUE(progress.Callback());
        EXPECT_EQ(ProgressMessages(connection), step.messages) << "at " << Utils::Clock::Now();
    }
    EXPECT_FALSE(progress.AskedToStop());
    job.SetQuitFlag();
    // The quit flag turns the return value to false, and AskedToStop then reports the same.
    EXPECT_FALSE(progress.Callback());
    EXPECT_TRUE(progress.AskedToStop());

    // Neither a handler nor a job is required: even with a message long overdue, the callback just
    // lets the search go on.
    ProgressCallback alone(nullptr, nullptr);
    clock.Advance(3600);
    EXPECT_TRUE(alone.Callback());
}

TEST(QueryEvaluationTest, EvaluationWithProgressFailsWhenTheJobQuits) {
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 100, 200);
    const uint32_t afile = index.AddAfile(1, image);
    const uint64_t version = index.AddVersion("/a.txt", image, afile, 150);
    IdxTest::FixtureApp app(index);
    IndexingJobInfo job(1, "restore", "bs1", "db1", 0);
    // The application reaches the quit flag through this job, so it must be set before the
    // evaluation with progress.
    app.SetJobInfoObject(&job);

    ResultSet result;
    QueryResult queryResult(&result);
    std::string query = "l_path:\"/a.txt\" OR l_path:\"/missing\"";
    ASSERT_TRUE(app.ParseAndEvaluateQueryWithProgress(&index.View(), query, queryResult, nullptr, QueryOptions())
                    .IsSuccess());
    EXPECT_TRUE(result.IsPresent(version));
    // A path that is not in the index is no error: it is reported as missing, while the other half
    // of the OR still matches.
    EXPECT_EQ(queryResult.GetMissingPaths(), std::set<std::string>{"/missing"});

    // The same query now fails with 1003, and it stops before "/missing" is noted, so the missing
    // paths of a cut evaluation say nothing about the index.
    job.SetQuitFlag();
    ResultSet partial;
    QueryResult cut(&partial);
    KeskError err = app.ParseAndEvaluateQueryWithProgress(&index.View(), query, cut, nullptr, QueryOptions());
    EXPECT_EQ(err.GetErrNo(), 1003);
    EXPECT_EQ(err.GetText(), "Service shutdown or quit recived");
    EXPECT_TRUE(cut.GetMissingPaths().empty());
    app.SetJobInfoObject(nullptr);

    // Without progress the quit flag is not the evaluation's concern.
    ResultSet plain;
    ASSERT_TRUE(app.ParseAndEvaluateQuery(&index.View(), query, plain, QueryOptions()).IsSuccess());
    // Just the version of "/a.txt"; the missing path adds nothing to the set.
    EXPECT_EQ(plain.Size(), 1u);
}

}  // namespace
}  // namespace I2
