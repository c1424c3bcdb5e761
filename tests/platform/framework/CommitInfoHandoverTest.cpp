// The job-commit information offered to the logs of a job in play is answered once: kept only when
// a log's unit took it and committed, refused when no log is left to take it, so that the job-commit
// file's processing keeps it itself whenever no log did.
#include "framework/CommitInfoHandover.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace I2 {
namespace {

struct HandoverCase {
    const char* name;
    int logsPlaying;  // logs started before the offer
    // What the logs do after the offer; answers whether any took the bytes as offered.
    std::function<bool(CommitInfoHandover&)> logs;
    bool kept;
};

bool TakeAndEnd(CommitInfoHandover& handover, bool committed) {
    std::string bytes;
    const bool took = handover.Take(bytes);
    handover.LogEnds(took, committed);
    return took && bytes == "commit info";
}

TEST(CommitInfoHandoverTest, AnOfferIsKeptOnlyByALogUnitThatTookItAndCommitted) {
    const HandoverCase cases[] = {
        {"the log takes it and commits", 1, [](CommitInfoHandover& h) { return TakeAndEnd(h, true); }, true},
        {"the log takes it and rolls back", 1, [](CommitInfoHandover& h) { return TakeAndEnd(h, false); }, false},
        {"the log had passed the point where it takes",
         1,
         [](CommitInfoHandover& h) {
             h.LogEnds(false, true);
             return true;
         },
         false},
        {"one of two logs ends without it, the other keeps it",
         2,
         [](CommitInfoHandover& h) {
             h.LogEnds(false, true);
             return TakeAndEnd(h, true);
         },
         true},
        {"the next log starts after the one in play ended without it",
         1,
         [](CommitInfoHandover& h) {
             h.LogEnds(false, true);
             h.LogStarts();
             std::string bytes;
             const bool nothingLeft = !h.Take(bytes);
             h.LogEnds(false, true);
             return nothingLeft;
         },
         false},
    };
    for (const HandoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommitInfoHandover handover;
        for (int i = 0; i < c.logsPlaying; ++i) handover.LogStarts();
        ASSERT_TRUE(handover.Offer("commit info"));
        EXPECT_FALSE(handover.Offer("another")) << "one offer at a time";
        EXPECT_TRUE(c.logs(handover));
        EXPECT_EQ(handover.Await(), c.kept);
        // Answered and awaited: the next offer finds no log in play.
        EXPECT_FALSE(handover.Offer("commit info"));
    }
}

TEST(CommitInfoHandoverTest, NoOfferWithoutALogInPlayAndAwaitWaitsForTheLogsEnd) {
    CommitInfoHandover handover;
    EXPECT_FALSE(handover.Offer("commit info"));

    handover.LogStarts();
    ASSERT_TRUE(handover.Offer("commit info"));
    std::string taken;
    ASSERT_TRUE(handover.Take(taken));
    EXPECT_EQ(taken, "commit info");
    // The offerer waits on its own thread while the log's unit commits on this one.
    bool kept = false;
    std::thread offerer([&handover, &kept] { kept = handover.Await(); });
    handover.LogEnds(true, true);
    offerer.join();
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace I2
