// The data, aggregate and top/bottom processors over the versions of an index built by playback:
// what each collects from the rows it is fed and what it sends, on a recorded connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "indexdb/FSView.h"
#include "indexdb/TVarlenSortCache.h"
#include "results/FSAppResponseFormatter.h"
#include "results/QPathCache.h"
#include "results/ResultProcessors.h"
#include "results/ResultSetCache.h"
#include "results/SessionCacheManager.h"
#include "session/CKeskNetworkServer.h"
#include "support/ActionLogFixture.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseResponse;
using databrowse::BrowseResult;
using IdxTest::PlayedIndex;
using IdxTest::PlayedJob;

// The rows' values as the processors ask for them: the application size (shifted by an offset,
// to reach the top of the value range) and the name's extension; sort keys by name.
class ValueFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;

    // With failValues set it returns before writing to value. Otherwise the offset is added in
    // unsigned arithmetic, so a size of 5 with an offset of 2^63 becomes 2^63 + 5.
    KeskError GetValueForAggrField(DbView*, CTreeCursorBase& row, databrowse::FilteredBrowseField,
                                   unsigned long& value) override {
        if (failValues) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No value here");
        value = static_cast<VersionTableCursor&>(row).GetAppSize() + offset;
        return KeskError();
    }
    KeskError GetValueForTopBottomField(DbView* view, CTreeCursorBase& row, databrowse::FilteredBrowseField field,
                                        unsigned long& value) override {
        return GetValueForAggrField(view, row, field, value);
    }
    KeskError GetValueForGroupByField(DbView* view, CTreeCursorBase& row, databrowse::FilteredBrowseField,
                                      std::string& value) override {
        const std::string name = NameOf(view, row);
        // Takes what follows the last dot: p2.log gives log. With no dot rfind returns npos, npos
        // + 1 wraps to 0 and the whole name is the value.
        value = name.substr(name.rfind('.') + 1);
        return KeskError();
    }
    KeskError FillSortKey(DbView* view, CTreeCursorBase* row, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>&) override {
        // The sort cache builds one key at a time: prepare, add the fields, finish, then store it
        // with its value. The value is the version id, by which the row is found again once the
        // keys are sorted.
        cache->PrepareKey();
        cache->AddFieldToKey(NameOf(view, *row), 32);
        KeskError err = cache->FinishKey();
        if (err.IsError()) return err;
        EXPECT_EQ(cache->StoreCurrentKeywithVal(static_cast<VersionTableCursor*>(row)->GetVersionId()), 0);
        return KeskError();
    }

    uint64_t offset = 0;
    bool failValues = false;

private:
    // Resolves the name from the row's parent and name ids; the path comes back too but is not
    // used. The view must be an FSView and the row a version cursor, as the static casts are not
    // checked.
    static std::string NameOf(DbView* view, CTreeCursorBase& row) {
        auto& version = static_cast<VersionTableCursor&>(row);
        std::string path;
        std::string name;
        EXPECT_TRUE(static_cast<FSView*>(view)
                        ->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), '/', path, name)
                        .IsSuccess());
        return name;
    }
};

// Shared setup for the processor tests: an index built once per suite and, for each test, a
// formatter, a recorded connection and a response handler. Tests feed rows in an order they choose
// and read back what was sent on the connection.
class ProcessorsOverIndexTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob job;
        // Sizes 5, 9, 5, 7, 5: three equal values to test ties, two distinct larger ones to test
        // ranking. The two extensions give the groups txt and log.
        job.items = {IdxTest::FileItem("/p1.txt", 5), IdxTest::FileItem("/p2.log", 9), IdxTest::FileItem("/p3.txt", 5),
                     IdxTest::FileItem("/p4.log", 7), IdxTest::FileItem("/p5.txt", 5)};
        // Derived fixtures inherit this, and GoogleTest runs it again for each of them as a suite
        // of their own.
        PlaySuiteIndex(29, "processors", {job});
    }
    void SetUp() override {
        PlayedIndexSuite::SetUp();
        // A failed ASSERT in the base class only leaves the base SetUp, so it has to be checked
        // for here before going on.
        if (HasFatalFailure()) return;
        m_connection = m_server.OpenSession(3);
        ASSERT_TRUE(AcquireBrowseSession(m_session, nullptr, 3, &m_server).IsSuccess());
        m_handler = BrowseResponseHandler(m_session, "w", "s");
    }

    uint64_t VersionOf(const std::string& path) { return Newest(path).GetVersionId(); }

    // Hands the newest version of each path to the processor, in order.
    void Feed(QueryResultProcessor& processor, const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            VersionTableCursor& row = Newest(path);
            // The version id is passed beside the row, so a test can also hand over an id that
            // does not belong to the row.
            KeskError err = processor.ProcessQueryResult(m_view, row, row.GetVersionId(), &m_formatter, &m_handler);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        }
    }

    std::vector<BrowseResult> Results() {
        // Flushes first, as the handler may still hold results it has not sent. The connection
        // keeps its messages, so a second call returns earlier results again until
        // ClearSentMessages is called.
        EXPECT_TRUE(m_handler.FlushAll().IsSuccess());
        std::vector<BrowseResult> results;
        for (const auto& sent : m_connection->GetSentMessages()) {
            results.emplace_back(BrowseResponse::CRef(sent.message).get(BrowseResponse::kResult));
        }
        return results;
    }
    // The paths of the items sent under queryId, in order.
    std::vector<std::string> SentPaths(const std::string& queryId) {
        std::vector<std::string> paths;
        for (const BrowseResult& result : Results()) {
            // Every result sent since the last clear must belong to this query, so a test with two
            // queries at once reads Results instead.
            EXPECT_EQ(result.get(BrowseResult::kQueryId), queryId);
            for (const auto item : result.get(BrowseResult::kItems)) paths.push_back(item.get(BrowseData::kPath));
        }
        return paths;
    }

    VersionFilters_t m_filters;
    databrowse::BrowseRequest m_request;
    // Built from the filters and a pointer to the request, which are declared first because
    // members are initialised in declaration order.
    ValueFormatter m_formatter{'/', m_filters, &m_request};
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    BrowseSession m_session;
    BrowseResponseHandler m_handler;
};

const std::vector<std::string> kFourRows = {"/p1.txt", "/p2.log", "/p3.txt", "/p4.log"};  // 5, 9, 5, 7

TEST_F(ProcessorsOverIndexTest, AggregatesOverRowsAndOverNone) {
    struct Expected {
        std::string group;
        // The message carries the value signed, so unsigned results from 2^63 up are expected as
        // negative numbers; all ones is -1.
        int64_t value;
        int64_t count;
    };
    struct Case {
        databrowse::AggrType type;
        bool grouped;
        std::vector<std::string> rows;
        std::vector<Expected> results;  // in the order sent
        uint64_t offset = 0;
    };
    // 2^63, half the value range. Sizes 5 and 9 shifted by it add up to 2^64 + 14, which wraps to
    // 14. The maximum is 2^63 + 9: read as signed it would be negative and lose to 0.
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    // Groups come back sorted by name, log before txt, although a txt row is fed first. With sizes
    // 5, 9, 5, 7 log sums to 9 + 7 = 16 and txt to 5 + 5 = 10. Ungrouped, an empty input still
    // gives one line with count 0, while grouped it gives none.
    const Case cases[] = {
        {databrowse::AGGR_TYPE_MAXIMUM, false, kFourRows, {{"", 9, 4}}},
        {databrowse::AGGR_TYPE_MINIMUM, false, kFourRows, {{"", 5, 4}}},
        {databrowse::AGGR_TYPE_AVERAGE, false, kFourRows, {{"", 6, 4}}},  // 26 / 4, truncated
        {databrowse::AGGR_TYPE_SUM, false, kFourRows, {{"", 26, 4}}},
        {databrowse::AGGR_TYPE_COUNT, false, kFourRows, {{"", 4, 4}}},
        {databrowse::AGGR_TYPE_MAXIMUM, false, {}, {{"", 0, 0}}},
        {databrowse::AGGR_TYPE_MINIMUM, false, {}, {{"", -1, 0}}},  // all ones
        {databrowse::AGGR_TYPE_AVERAGE, false, {}, {{"", 0, 0}}},   // no division by zero
        {databrowse::AGGR_TYPE_SUM, false, {}, {{"", 0, 0}}},
        {databrowse::AGGR_TYPE_COUNT, false, {}, {{"", 0, 0}}},
        {databrowse::AGGR_TYPE_SUM, true, kFourRows, {{"log", 16, 2}, {"txt", 10, 2}}},
        {databrowse::AGGR_TYPE_MINIMUM, true, {"/p4.log", "/p2.log", "/p5.txt"}, {{"log", 7, 2}, {"txt", 5, 1}}},
        {databrowse::AGGR_TYPE_AVERAGE, true, {"/p4.log", "/p2.log"}, {{"log", 8, 2}}},
        {databrowse::AGGR_TYPE_SUM, true, {}, {}},
        // Values near the top: the sum wraps, the maximum compares unsigned.
        {databrowse::AGGR_TYPE_SUM, false, {"/p1.txt", "/p2.log"}, {{"", 14, 2}}, kHalf},
        {databrowse::AGGR_TYPE_MAXIMUM, false, {"/p1.txt", "/p2.log"}, {{"", static_cast<int64_t>(kHalf + 9), 2}},
         kHalf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " grouped " << c.grouped << " rows " << c.rows.size()
                                        << " offset " << c.offset);
        m_connection->ClearSentMessages();
        m_formatter.offset = c.offset;
        databrowse::AggregateParam param;
        param.set(databrowse::AggregateParam::kAggregateType, c.type);
        param.set(databrowse::AggregateParam::kField, databrowse::FBF_SIZE);
        if (c.grouped) param.set(databrowse::AggregateParam::kGroupBy, databrowse::FBF_EXTENSION);
        AggrQueryResultProcessor processor;
        ASSERT_TRUE(processor.Initialize("agg", param).IsSuccess());
        Feed(processor, c.rows);
        ASSERT_TRUE(processor.SendResult(&m_handler, nullptr).IsSuccess());

        const std::vector<BrowseResult> results = Results();
        // Exactly one result is sent whether there are rows or not, even when it holds no groups.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].get(BrowseResult::kQueryId), "agg");
        std::vector<std::tuple<std::string, int64_t, int64_t>> sent;
        for (const auto result : results[0].get(BrowseResult::kAggregateResults)) {
            sent.emplace_back(result.get(databrowse::AggregateResult::kGroupValue),
                              result.get(databrowse::AggregateResult::kValue),
                              result.get(databrowse::AggregateResult::kCount));
        }
        std::vector<std::tuple<std::string, int64_t, int64_t>> expected;
        for (const Expected& e : c.results) expected.emplace_back(e.group, e.value, e.count);
        EXPECT_EQ(sent, expected);
    }
    m_formatter.offset = 0;
}

TEST_F(ProcessorsOverIndexTest, AFormatterFailureStopsTheRowAndIsPassedOn) {
    databrowse::AggregateParam aggregate;
    // A count does not need the value itself, yet the processor still asks for it and passes the
    // failure on.
    aggregate.set(databrowse::AggregateParam::kAggregateType, databrowse::AGGR_TYPE_COUNT);
    aggregate.set(databrowse::AggregateParam::kField, databrowse::FBF_SIZE);
    AggrQueryResultProcessor counter;
    ASSERT_TRUE(counter.Initialize("agg", aggregate).IsSuccess());
    databrowse::TopBottomParam top;
    top.set(databrowse::TopBottomParam::kField, databrowse::FBF_SIZE);
    top.set(databrowse::TopBottomParam::kCount, 2);
    TopBottomAggrQProcessor largest;
    ASSERT_TRUE(largest.Initialize("top", top).IsSuccess());

    m_formatter.failValues = true;
    VersionTableCursor& row = Newest("/p2.log");
    for (QueryResultProcessor* processor : {static_cast<QueryResultProcessor*>(&counter),
                                            static_cast<QueryResultProcessor*>(&largest)}) {
        KeskError err = processor->ProcessQueryResult(m_view, row, row.GetVersionId(), &m_formatter, &m_handler);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.AsString().find("No value here"), std::string::npos);
    }
    m_formatter.failValues = false;
    // The failed row must leave no trace: not counted and not kept.
    EXPECT_EQ(counter.GetTotals().count, 0u);
    EXPECT_TRUE(largest.GetKeptItems().empty());
}

TEST_F(ProcessorsOverIndexTest, TopBottomKeepsTheLargestAndSendsThemLargestFirst) {
    struct Case {
        // How many to keep: 0 keeps none and a negative number keeps every row.
        int64_t n;
        std::vector<std::string> rows;
        std::vector<std::string> sent;
    };
    // From 5, 9, 5, 7 with N = 2 the rows of 9 and 7 remain. With three equal rows p1 is the one
    // dropped, and p5 goes before p3 because it came later.
    const Case cases[] = {
        {2, kFourRows, {"/p2.log", "/p4.log"}},
        // Equal values: the later rows stay, and the latest goes first.
        {2, {"/p1.txt", "/p3.txt", "/p5.txt"}, {"/p5.txt", "/p3.txt"}},
        {0, kFourRows, {}},
        {-1, kFourRows, {"/p2.log", "/p4.log", "/p3.txt", "/p1.txt"}},
        {3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << c.n << " rows " << c.rows.size());
        m_connection->ClearSentMessages();
        QPathCache pathCache("path");
        // The entry is an empty item, so its path reads as an empty string. That is how the last
        // check tells an untouched cache from a replaced one.
        pathCache.UpdateTopBottomCache(BrowseData());  // what an earlier page kept
        databrowse::TopBottomParam param;
        param.set(databrowse::TopBottomParam::kField, databrowse::FBF_SIZE);
        param.set(databrowse::TopBottomParam::kCount, c.n);
        TopBottomAggrQProcessor processor;
        ASSERT_TRUE(processor.Initialize("top", param).IsSuccess());
        Feed(processor, c.rows);
        ASSERT_TRUE(processor.SendResult(m_view, &m_handler, &m_formatter, &pathCache).IsSuccess());
        EXPECT_EQ(SentPaths("top"), c.sent);
        // The path cache holds the sent items; with none kept it keeps what it had.
        std::vector<std::string> cached;
        for (const BrowseData& item : pathCache.GetTopBottomCached()) cached.push_back(item.get(BrowseData::kPath));
        EXPECT_EQ(cached, c.sent.empty() ? std::vector<std::string>{""} : c.sent);
    }
}

TEST_F(ProcessorsOverIndexTest, TopBottomFailsForAKeptVersionThatIsGone) {
    databrowse::TopBottomParam param;
    param.set(databrowse::TopBottomParam::kField, databrowse::FBF_SIZE);
    param.set(databrowse::TopBottomParam::kCount, 2);
    TopBottomAggrQProcessor processor;
    ASSERT_TRUE(processor.Initialize("top", param).IsSuccess());
    VersionTableCursor& row = Newest("/p2.log");
    // The row gives the value 9 but the id is one the index does not have. This is accepted,
    // because the processor keeps the id and looks the version up only when sending.
    ASSERT_TRUE(processor.ProcessQueryResult(m_view, row, 999999, &m_formatter, &m_handler).IsSuccess());
    Feed(processor, {"/p4.log"});
    // The missing version ranks first with 9 against 7, so sending fails at it and p4.log does not
    // go out either.
    KeskError err = processor.SendResult(m_view, &m_handler, &m_formatter, nullptr);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find version table record for version id 999999"), std::string::npos);
    EXPECT_TRUE(SentPaths("top").empty());

    // A processor never enabled does nothing.
    TopBottomAggrQProcessor idle;
    // Null formatter and handler are fine here, as Initialize was not called and the processor
    // returns success without using them.
    ASSERT_TRUE(idle.ProcessQueryResult(m_view, row, row.GetVersionId(), nullptr, nullptr).IsSuccess());
    ASSERT_TRUE(idle.SendResult(m_view, &m_handler, nullptr, nullptr).IsSuccess());
    EXPECT_TRUE(idle.GetKeptItems().empty());
}

// Adds what paging needs: a directory for the sort, a result-set cache and a named session. The
// processor is given a pointer to the cache, which therefore has to outlive it; tests keep
// processors as locals and the cache as a member.
class DataQueryTest : public ProcessorsOverIndexTest {
protected:
    // Runs after a failed test too, so the session cache does not leak into the next test. The
    // result is ignored, since not every test opens one.
    void TearDown() override { (void)CloseCacheForSession(kSession); }

    // A data processor of the given paging and order (sorted by name when sorted), its caches set up.
    std::optional<DataQueryResultProcessor> Processor(int count, unsigned start, bool sorted, bool order) {
        std::vector<databrowse::FilteredBrowseField> fields;
        if (sorted) fields.push_back(databrowse::FBF_NAME);
        std::vector<databrowse::Criteria> whereClause;
        DataQueryResultProcessor processor;
        EXPECT_TRUE(processor.Initialize("data", count, start, fields, order, whereClause).IsSuccess());
        KeskError err = processor.InitializeCache("sid_0_FF", m_dir.path(), &m_cache);
        // ASSERT cannot be used in a function with a return value, so the failure is recorded by
        // hand and callers check the optional.
        if (err.IsError()) {
            ADD_FAILURE() << err.AsString();
            return std::nullopt;
        }
        return processor;
    }

    // Sends the page and, as the request's tail does, gives the session's cache back. The cache
    // manager lives as long as the process: nothing may stay held past the test.
    KeskError SendPage(DataQueryResultProcessor& processor) {
        // The session id must be in the request before the call, as the session's cache is looked
        // up under it afterwards.
        m_request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, kSession);
        KeskError err = processor.SendPageResults(m_view, m_filters, &m_cache.GetResults(), &m_handler,
                                                  &m_formatter, m_request);
        // Sending a page marks the request's session cache in use.
        SessionCache* session = nullptr;
        EXPECT_EQ(GetCacheForSession(kSession, BROWSE_OP_FIND, session, false), 0);
        EXPECT_EQ(ReleaseCacheForSession(kSession), 0);
        return err;
    }

    static constexpr const char* kSession = "processors-session";
    IdxTest::ScratchDirectory m_dir{"processors-sort"};
    ResultSetCache m_cache{"sid_0_FF"};
};

TEST_F(DataQueryTest, ASortedQueryPagesItsResultsInOrder) {
    const std::vector<std::string> shuffled = {"/p4.log", "/p1.txt", "/p5.txt", "/p2.log", "/p3.txt"};
    struct Case {
        bool ascending;
        int count;
        unsigned start;
        std::vector<std::string> page;
    };
    // Start counts from 0 in the requested order: descending, position 4 is p1.txt, the last one.
    // A start past the end, 9 with 5 rows, gives an empty page and no error.
    const Case cases[] = {
        {true, 10, 0, {"/p1.txt", "/p2.log", "/p3.txt", "/p4.log", "/p5.txt"}},
        {false, 10, 0, {"/p5.txt", "/p4.log", "/p3.txt", "/p2.log", "/p1.txt"}},
        {true, 2, 1, {"/p2.log", "/p3.txt"}},
        {false, 2, 4, {"/p1.txt"}},
        {true, 2, 9, {}},
        {true, -1, 3, {"/p4.log", "/p5.txt"}},  // a negative count pages without a bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ascending " << c.ascending << " count " << c.count << " start "
                                        << c.start);
        m_connection->ClearSentMessages();
        m_cache.GetResults().Add(424242);  // what an earlier sort left: replaced
        std::optional<DataQueryResultProcessor> processor = Processor(c.count, c.start, true, c.ascending);
        ASSERT_TRUE(processor);
        Feed(*processor, shuffled);
        EXPECT_TRUE(SentPaths("data").empty());  // nothing goes out during the scan
        // Feeding only fills the sort cache. FinalizeResults moves the sorted ids into the result
        // set, and has to come before the page is sent.
        ASSERT_TRUE(processor->FinalizeResults().IsSuccess());
        // All 5, whatever the page size: paging applies when sending, and the stale id 424242 no
        // longer counts.
        EXPECT_EQ(m_cache.GetResults().Size(), 5u);
        ASSERT_TRUE(SendPage(*processor).IsSuccess());
        EXPECT_EQ(SentPaths("data"), c.page);
    }
}

TEST_F(DataQueryTest, AnUnsortedQueryCollectsIdsWhenBoundedAndSendsRowsWhenNot) {
    struct Case {
        int count;
        bool collects;
    };
    // 2147483647 is the largest int and is taken as no bound, the same as a negative count; one
    // less still collects ids.
    for (const Case& c : {Case{3, true}, Case{2147483646, true}, Case{2147483647, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.count);
        m_connection->ClearSentMessages();
        m_cache.GetResults().Clear();
        std::optional<DataQueryResultProcessor> processor = Processor(c.count, 0, false, true);
        ASSERT_TRUE(processor);
        Feed(*processor, {"/p4.log", "/p1.txt", "/p2.log"});
        if (c.collects) {
            EXPECT_TRUE(SentPaths("data").empty());
            // Fed as p4, p1, p2, but the set gives ids back in its own order, here p1, p2, p4.
            EXPECT_EQ(m_cache.GetResults().Ids(),
                      (std::vector<uint64_t>{VersionOf("/p1.txt"), VersionOf("/p2.log"), VersionOf("/p4.log")}));
        } else {
            // Rows sent directly go out in the order fed, during the scan and without
            // FinalizeResults.
            EXPECT_EQ(SentPaths("data"), (std::vector<std::string>{"/p4.log", "/p1.txt", "/p2.log"}));
            EXPECT_TRUE(m_cache.GetResults().Empty());
        }
    }
    // A bounded page of collected ids: the first of them in the set's order.
    m_connection->ClearSentMessages();
    m_cache.GetResults().Clear();
    std::optional<DataQueryResultProcessor> processor = Processor(2, 0, false, true);
    ASSERT_TRUE(processor);
    // Fed p5, p3, p1; the set's order puts p1 and p3 first, so a page of 2 leaves out p5 although
    // it came first.
    Feed(*processor, {"/p5.txt", "/p3.txt", "/p1.txt"});
    ASSERT_TRUE(processor->FinalizeResults().IsSuccess());
    ASSERT_TRUE(SendPage(*processor).IsSuccess());
    EXPECT_EQ(SentPaths("data"), (std::vector<std::string>{"/p1.txt", "/p3.txt"}));
}

TEST_F(DataQueryTest, ASortCacheThatFailsToStartAttachesNoResultSetCache) {
    std::vector<databrowse::FilteredBrowseField> fields = {databrowse::FBF_NAME};
    std::vector<databrowse::Criteria> whereClause;
    DataQueryResultProcessor processor;
    ASSERT_TRUE(processor.Initialize("data", 10, 0, fields, true, whereClause).IsSuccess());
    // Makes the next sort cache initialisation fail with 5. The processor reports its own error
    // number 22 and puts the 5 in the text.
    TVarlenSortCache::FailNextInitializeForTests(5);
    KeskError err = processor.InitializeCache("sid_0_FF", m_dir.path(), &m_cache);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.AsString().find("Failed to Initialize sort cache, ret [5]"), std::string::npos);
    // Without a result-set cache the finalised sort fills nothing.
    m_cache.GetResults().Add(7);
    // Still succeeds; the 7 stays because the failed InitializeCache did not attach m_cache to the
    // processor.
    ASSERT_TRUE(processor.FinalizeResults().IsSuccess());
    EXPECT_EQ(m_cache.GetResults().Ids(), std::vector<uint64_t>{7});
}

TEST_F(DataQueryTest, ASentItemGoesUnderTheQueryIdOnlyOnceInitialised) {
    DataQueryResultProcessor idle;
    BrowseData item;
    item.set(BrowseData::kPath, "/x");
    ASSERT_TRUE(idle.SendResult(&m_handler, item).IsSuccess());
    EXPECT_TRUE(SentPaths("data").empty());
    std::optional<DataQueryResultProcessor> processor = Processor(10, 0, false, true);
    ASSERT_TRUE(processor);
    ASSERT_TRUE(processor->SendResult(&m_handler, item).IsSuccess());
    EXPECT_EQ(SentPaths("data"), std::vector<std::string>{"/x"});
}

// The same processors through the file-system formatter's own sort keys and values.
TEST_F(DataQueryTest, TheFormattersOwnKeysAndValuesSortAggregateAndRank) {
    // Used in place of m_formatter, so sort keys, sizes and extensions come from the formatter's
    // own code. Feed passes m_formatter, which is why rows are handed over directly below.
    FSAppResponseFormatter formatter('/', m_filters, &m_request);
    const std::vector<std::string> shuffled = {"/p4.log", "/p1.txt", "/p5.txt", "/p2.log", "/p3.txt"};
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending);
        m_connection->ClearSentMessages();
        std::optional<DataQueryResultProcessor> processor = Processor(3, 1, true, ascending);
        // Start 1 and count 3 of five names: p2, p3, p4 ascending and p4, p3, p2 descending. The
        // middle three are the same rows either way, so only the order tells the directions apart.
        ASSERT_TRUE(processor);
        for (const std::string& path : shuffled) {
            VersionTableCursor& row = Newest(path);
            ASSERT_TRUE(processor->ProcessQueryResult(m_view, row, row.GetVersionId(), &formatter, &m_handler)
                            .IsSuccess());
        }
        ASSERT_TRUE(processor->FinalizeResults().IsSuccess());
        ASSERT_TRUE(SendPage(*processor).IsSuccess());
        EXPECT_EQ(SentPaths("data"), ascending ? (std::vector<std::string>{"/p2.log", "/p3.txt", "/p4.log"})
                                               : (std::vector<std::string>{"/p4.log", "/p3.txt", "/p2.log"}));
    }

    m_connection->ClearSentMessages();
    databrowse::AggregateParam sum;
    sum.set(databrowse::AggregateParam::kAggregateType, databrowse::AGGR_TYPE_SUM);
    sum.set(databrowse::AggregateParam::kField, databrowse::FBF_SIZE);
    sum.set(databrowse::AggregateParam::kGroupBy, databrowse::FBF_EXTENSION);
    AggrQueryResultProcessor bySuffix;
    ASSERT_TRUE(bySuffix.Initialize("agg", sum).IsSuccess());
    databrowse::TopBottomParam top;
    top.set(databrowse::TopBottomParam::kField, databrowse::FBF_SIZE);
    top.set(databrowse::TopBottomParam::kCount, 2);
    TopBottomAggrQProcessor largest;
    ASSERT_TRUE(largest.Initialize("top", top).IsSuccess());
    for (const std::string& path : shuffled) {
        VersionTableCursor& row = Newest(path);
        // Both processors see each row in the same pass and must not disturb each other or the
        // row.
        for (QueryResultProcessor* processor : {static_cast<QueryResultProcessor*>(&bySuffix),
                                                static_cast<QueryResultProcessor*>(&largest)}) {
            KeskError err = processor->ProcessQueryResult(m_view, row, row.GetVersionId(), &formatter, &m_handler);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        }
    }
    ASSERT_TRUE(bySuffix.SendResult(&m_handler, &formatter).IsSuccess());
    ASSERT_TRUE(largest.SendResult(m_view, &m_handler, &formatter, nullptr).IsSuccess());
    const std::vector<BrowseResult> results = Results();
    // One result per processor, in the order they were sent: aggregates first, then the ranked
    // items.
    ASSERT_EQ(results.size(), 2u);
    std::vector<std::tuple<std::string, int64_t, int64_t>> groups;
    for (const auto result : results[0].get(BrowseResult::kAggregateResults)) {
        groups.emplace_back(result.get(databrowse::AggregateResult::kGroupValue),
                            result.get(databrowse::AggregateResult::kValue),
                            result.get(databrowse::AggregateResult::kCount));
    }
    // All five rows this time: log is 7 + 9 = 16 and txt is 5 + 5 + 5 = 15.
    EXPECT_EQ(groups, (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"log", 16, 2}, {"txt", 15, 3}}));
    std::vector<std::string> ranked;
    for (const auto item : results[1].get(BrowseResult::kItems)) ranked.push_back(item.get(BrowseData::kPath));
    EXPECT_EQ(ranked, (std::vector<std::string>{"/p2.log", "/p4.log"}));
}

}  // namespace
}  // namespace I2
