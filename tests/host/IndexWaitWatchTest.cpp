// IndexWaitWatch: whether the index waits for a log, from its count of logs to play, which takes a
// queued log only a moment after it was queued.
#include "IndexWaitWatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace IdxHost {
namespace {

// One step of a case: the queuing thread hands a log on ('q': Queuing and Queued), or the index's
// count becomes n ('0'..'9') and the writer asks (expecting waits: a yes).
struct Step {
    char what;
    bool waits;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Plays each case on a watch of its own, asking question at each count.
void Play(const std::vector<Case>& cases, bool (IndexWaitWatch::*question)()) {
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int64_t count = 0;
        IndexWaitWatch watch([&count] { return count; });
        for (size_t i = 0; i < test.steps.size(); ++i) {
            const Step& step = test.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.what == 'q') {
                watch.Queuing();
                watch.Queued();
                continue;
            }
            count = step.what - '0';
            EXPECT_EQ((watch.*question)(), step.waits);
        }
    }
}

TEST(IndexWaitWatchTest, TheIndexWaitsOnlyOnceItsCountTookAndPlayedEveryQueuedLog) {
    const std::vector<Case> cases = {
        {"nothing queued yet: the index waits for its database, not for a log", {{'0', false}, {'0', false}}},
        {"a queued log the count has not taken yet is on its way", {{'q', false}, {'0', false}, {'0', false}}},
        {"a counted log plays, then the index waits", {{'q', false}, {'1', false}, {'0', true}, {'0', true}}},
        {"a log queued while the index waits is on its way until counted",
         {{'q', false}, {'1', false}, {'0', true}, {'q', false}, {'0', false}, {'1', false}, {'0', true}}},
        {"two logs queued, counted together, played one by one",
         {{'q', false}, {'q', false}, {'2', false}, {'1', false}, {'0', true}}},
    };
    Play(cases, &IndexWaitWatch::IndexWaits);
}

TEST(IndexWaitWatchTest, TheIndexIsOnItsLastLogOnceItsCountTookEveryQueuedLogAndHoldsOneAtMost) {
    const std::vector<Case> cases = {
        {"nothing queued yet: the index waits for its database, not for a log", {{'0', false}, {'1', false}}},
        {"a queued log the count has not taken yet is on its way", {{'q', false}, {'0', false}, {'0', false}}},
        {"a counted log is the last, then the index waits", {{'q', false}, {'1', true}, {'0', true}}},
        {"a log queued while the last plays: an unchanged count has not taken it yet",
         {{'q', false}, {'1', true}, {'q', false}, {'1', false}, {'2', false}, {'1', true}}},
        {"the earlier log ends before the count takes the next one",
         {{'q', false}, {'1', true}, {'q', false}, {'0', false}, {'1', true}, {'0', true}}},
        {"a log queued while the index waits is on its way until counted",
         {{'q', false}, {'1', true}, {'0', true}, {'q', false}, {'0', false}, {'1', true}}},
        {"two logs counted together: the first plays, the next waits its turn",
         {{'q', false}, {'q', false}, {'2', false}, {'1', true}}},
    };
    Play(cases, &IndexWaitWatch::IndexOnItsLastLog);
}

// A case over a watch that is also given the logs the count ever took: the queuing thread hands a
// log on ('q'), the count takes a handed log ('c') or the index plays one ('p'), each without the
// writer looking; the writer asks ('y': a yes expected, 'n': a no).
struct CountedCase {
    const char* name;
    const char* steps;
};

void PlayCounted(const std::vector<CountedCase>& cases, bool (IndexWaitWatch::*question)()) {
    for (const CountedCase& test : cases) {
        SCOPED_TRACE(test.name);
        int64_t toPlay = 0;
        uint64_t counted = 3;  // logs of earlier jobs were counted before
        IndexWaitWatch watch([&toPlay] { return toPlay; }, [&counted] { return counted; });
        for (size_t i = 0; test.steps[i] != '\0'; ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            switch (test.steps[i]) {
            case 'q':
                watch.Queuing();
                watch.Queued();
                break;
            case 'c':
                ++toPlay;
                ++counted;
                break;
            case 'p':
                --toPlay;
                break;
            default:
                EXPECT_EQ((watch.*question)(), test.steps[i] == 'y');
            }
        }
    }
}

// The count alone cannot tell a log counted and played while the writer did not look from one on
// its way: the writer then held its log to full length while the index idled.
TEST(IndexWaitWatchTest, WithTheLogsCountedEachHandedLogIsKnownCountedHoweverSeldomTheWriterAsks) {
    PlayCounted(
        {
            {"nothing queued yet: the index waits for its database, not for a log", "nn"},
            {"a handed log on its way, then counted, then played", "qncnpy"},
            {"a log counted and played unseen", "qcpy"},
            {"the next log counted and played unseen after the last", "qcpqcpy"},
            {"the next log on its way while the last is played", "qcqpncnpy"},
            {"two logs counted together, played one by one", "qqccnpnpy"},
        },
        &IndexWaitWatch::IndexWaits);
    // A yes as soon as every handed log is counted and one at most is left to play.
    PlayCounted(
        {
            {"nothing queued yet: the index waits for its database, not for a log", "nn"},
            {"a handed log on its way, then counted, then played", "qncypy"},
            {"a log counted and played unseen", "qcpy"},
            {"the next log counted and played unseen after the last", "qcpqcpy"},
            {"the next log on its way while the last is played", "qcqpncy"},
            {"two logs counted together, played one by one", "qqccnpypy"},
        },
        &IndexWaitWatch::IndexOnItsLastLog);
}

}  // namespace
}  // namespace IdxHost
