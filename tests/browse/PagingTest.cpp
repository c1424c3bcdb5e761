// Pages of a sorted result set sent to the requester, with a count query's total and the query
// path's top/bottom items.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"
#include "qualify/ValidityRule.h"
#include "requests/Requests.h"
#include "results/QPathCache.h"
#include "results/ResponseFormatterFactory.h"
#include "session/CKeskNetwork.h"
#include "session/CKeskNetworkServer.h"
#include "support/BrowseTestSupport.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

using databrowse::BrowseResponse;
using IdxTest::RequestBuilder;

// The fixture's application, with the versions it is told to refuse.
class PagingApp : public IdxTest::FixtureApp, public ValidityRule {
public:
    using IdxTest::FixtureApp::FixtureApp;
    using ValidityRule::IsValidVersion;
    // Refuses just the ids listed in invalid and ignores the view and the filters. With the set
    // empty, as it starts, every version passes, so a test has to fill it before it sends.
    bool IsValidVersion(FSView*, VersionTableCursor& version, VersionFilters_t&) override {
        return invalid.count(version.GetVersionId()) == 0;
    }
    std::set<uint64_t> invalid;
};

// What the connection received: per query id, the item names in order and the aggregate values.
struct Answer {
    // Keyed by query id. A query that brought no items adds no key here, which is why the tests
    // tell "no answer" by count() being zero. Reading with [] adds an empty entry.
    std::map<std::string, std::vector<std::string>> items;
    std::map<std::string, std::vector<int64_t>> aggregates;
    int responses = 0;
};

// Folds every message recorded on the connection since it was last cleared into one Answer.
// Several responses for one query id are appended in the order sent, so the item order across
// responses is kept.
Answer Received(CKeskNetwork* connection) {
    Answer answer;
    for (const auto& sent : connection->GetSentMessages()) {
        ++answer.responses;
        const auto result = BrowseResponse::CRef(sent.message).get(BrowseResponse::kResult);
        const std::string& id = result.get(databrowse::BrowseResult::kQueryId);
        for (auto item : result.get(databrowse::BrowseResult::kItems)) {
            answer.items[id].push_back(item.get(databrowse::BrowseData::kName));
        }
        for (auto aggregate : result.get(databrowse::BrowseResult::kAggregateResults)) {
            answer.aggregates[id].push_back(aggregate.get(databrowse::AggregateResult::kValue));
        }
    }
    return answer;
}

class PagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One job, one image and one archive file are enough: the versions differ only in name and
        // id, so a page's content depends on positions alone.
        const uint32_t image = index.AddJob(1, 0x2, 50, 300);
        const uint32_t afile = index.AddAfile(1, image);
        // Ids in insertion order: f0..f4, one id the table does not hold, f5..f11.
        result.markAsUnsorted(13);
        for (int i = 0; i < 12; ++i) {
            ids.push_back(index.AddVersion("/f" + std::to_string(i), image, afile, 100));
            // The unknown id goes in just before f5, so f0..f4 hold positions 0..4, the unknown id
            // position 5, and f5..f11 positions 6..12: thirteen positions for twelve names.
            if (i == 5) result.Add(999999);
            result.Add(ids.back());
        }
        connection = server.OpenSession(9);
        ASSERT_TRUE(AcquireBrowseSession(session, nullptr, 9, &server).IsSuccess());
    }
    // Sends one request over the fixture's result set and reads back what arrived. total is handed
    // on as given and need not match the set's size. Without an error pointer the call is expected
    // to succeed; with one, the caller must check the outcome itself.
    Answer Send(RequestBuilder& request, unsigned long total, QPathCache* cache = nullptr, KeskError* error = nullptr) {
        {
            // The inner block ends the handler's and the formatter's lives before the connection
            // is read, so anything sent while they are destroyed is in the answer too.
            BrowseResponseHandler handler(session, "w", "s");
            VersionFilters_t filters;
            auto formatter = GetResponseFormatter('/', request.Get(), filters);
            KeskError err =
                app.SendPageResults(&index.View(), &result, total, request.Get(), formatter.get(), &handler, cache, filters);
            if (error != nullptr) *error = err;
            EXPECT_TRUE(error != nullptr || err.IsSuccess()) << err.AsString();
        }
        Answer answer = Received(connection);
        // Without this a second Send in the same test would also read the first one's messages,
        // and values such as the count would appear twice.
        connection->ClearSentMessages();
        return answer;
    }
    static void Page(RequestBuilder& request, const std::string& id, int64_t start, int64_t count) {
        // Query is expected to append, so the paging below is set on the last query of the list.
        // Call order therefore decides the index each query has later.
        request.Query(0, id, {});
        auto queries = request.Get().edit(databrowse::BrowseRequest::kQueries);
        auto paging = queries[queries.size() - 1].edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging);
        paging.set(databrowse::BrowsePaging::kStart, start);
        paging.set(databrowse::BrowsePaging::kCount, count);
    }

    IdxTest::IndexFixture index;
    // Built from index, so index must stay declared before it.
    PagingApp app{index};
    std::vector<uint64_t> ids;
    ResultSet result;
    CKeskNetworkServer server;
    CKeskNetwork* connection = nullptr;
    BrowseSession session;
};

using Names = std::vector<std::string>;

TEST_F(PagingTest, PagesOfTheSetWithInvalidAndMissingVersionsLeftOut) {
    // f1, f3 and f7. Because of the unknown id, f7 sits at position 8, not 7.
    app.invalid = {ids[1], ids[3], ids[7]};
    struct Case {
        int64_t start, count;
        Names expected;
    };
    // Start and count are positions in the set before anything is left out, and a short page is
    // not filled up from later positions. For {2, 3} the positions 2..4 are f2, f3 and f4; f3 is
    // refused, so two names remain. Position 13 is the first past the end and gives an empty page,
    // not an error.
    const Case cases[] = {
        {0, 10, {"f0", "f2", "f4", "f5", "f6", "f8"}},  // 10 positions: 3 invalid, one missing
        {10, 10, {"f9", "f10", "f11"}},
        {2, 3, {"f2", "f4"}},
        {13, 5, {}},
        {50, 5, {}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        RequestBuilder request;
        Page(request, "q", c.start, c.count);
        Answer answer = Send(request, 0);
        EXPECT_EQ(answer.items["q"], c.expected) << c.start << "+" << c.count;
    }
}

TEST_F(PagingTest, CountTopBottomAndSeveralDataQueries) {
    RequestBuilder request;
    Page(request, "first", 0, 2);
    request.Query(1, "count", {});
    request.Query(1, "sum", {});
    request.Query(2, "top", {});
    // Positions 11 and 12 are all that is left of the five asked for, which gives f10 and f11.
    Page(request, "second", 11, 5);
    auto queries = request.Get().edit(databrowse::BrowseRequest::kQueries);
    // The indexes follow the order of the calls above: 0 first, 1 count, 2 sum, 3 top, 4 second.
    queries[1].edit(databrowse::Query::kAggregateParam).set(databrowse::AggregateParam::kAggregateType, databrowse::AGGR_TYPE_COUNT);
    queries[2].edit(databrowse::Query::kAggregateParam).set(databrowse::AggregateParam::kAggregateType, databrowse::AGGR_TYPE_SUM);

    Answer answer = Send(request, 1234);
    EXPECT_EQ(answer.items["first"], (Names{"f0", "f1"}));
    EXPECT_EQ(answer.items["second"], (Names{"f10", "f11"}));
    // The count is the total passed to Send, not the thirteen positions of the set, and the sum
    // query gets no aggregate at all.
    EXPECT_EQ(answer.aggregates["count"], std::vector<int64_t>{1234});
    EXPECT_EQ(answer.aggregates.count("sum"), 0u);
    EXPECT_EQ(answer.items.count("top"), 0u);  // no query-path cache: no answer

    QPathCache cache("qp");
    databrowse::BrowseData kept;
    kept.set(databrowse::BrowseData::kName, "biggest");
    cache.UpdateTopBottomCache(kept);
    // The same request is sent again with a cache that holds an item: the top query is now
    // answered from it, and the count follows the new total.
    answer = Send(request, 7, &cache);
    EXPECT_EQ(answer.items["top"], Names{"biggest"});
    EXPECT_EQ(answer.aggregates["count"], std::vector<int64_t>{7});
}

TEST_F(PagingTest, QuitAfterAnItemEndsWith1003) {
    IndexingJobInfo job(1, "browse", "bs1", "db1", 0);
    app.SetJobInfoObject(&job);
    // Set before sending, yet f0 still arrives: the flag is looked at after an item is handled, so
    // one item gets through before the page stops.
    job.SetQuitFlag();
    RequestBuilder request;
    Page(request, "q", 0, 10);
    KeskError err;
    Answer answer = Send(request, 0, nullptr, &err);
    // job is local to this test while app belongs to the fixture and outlives it, so the pointer
    // must be taken back before the test returns.
    app.SetJobInfoObject(nullptr);
    EXPECT_EQ(err.GetErrNo(), 1003);
    EXPECT_EQ(err.GetText(), "Service shutdown or quit recived");
    EXPECT_EQ(answer.items["q"], Names{"f0"});
}

}  // namespace
}  // namespace I2
