// A browse request's queries converted into query texts, their processors and the browse state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "results/BrowseInfo.h"

namespace I2 {
namespace {

using databrowse::BrowseRequest;
using databrowse::Query;
using IdxTest::RequestBuilder;

// Field numbers as the criteria carry them. An extension criterion "txt" and a name criterion
// "*.txt" both convert to filename:"*.txt", while the item kind ends up in the filters text
// instead of the query text.
constexpr int64_t kName = 0, kExtension = 26, kItemKind = 38;

// A query of kind with criteria (field, operator, value) and the given paging.
void AddQuery(RequestBuilder& request, int64_t kind, const std::string& id,
              std::vector<std::tuple<int64_t, int64_t, std::string>> criteria, int64_t start = 0, int64_t count = 0) {
    // Appends one query, so the order of calls is the order in which the queries are converted.
    // That order matters to the tests, because the first or the last query wins for some parts of
    // the state.
    auto query = request.Get().edit(BrowseRequest::kQueries).add();
    query.set(Query::kKind, kind);
    query.set(Query::kQueryId, id);
    for (const auto& [field, op, value] : criteria) {
        auto criterion = query.edit(Query::kCriteria).add().edit(databrowse::Criteria::kValue);
        criterion.set(databrowse::FilteredBrowseCriteriaValue::kField, field);
        criterion.set(databrowse::FilteredBrowseCriteriaValue::kDataOperator, op);
        // The field takes a list of values; a single one is always given here.
        criterion.edit(databrowse::FilteredBrowseCriteriaValue::kValues) = {value};
    }
    // Only data queries (kind 0) get paging; for the other kinds used here start and count have no
    // effect.
    if (kind == 0) {
        auto paging = query.edit(Query::kDataParam).edit(databrowse::DataParam::kPaging);
        paging.set(databrowse::BrowsePaging::kStart, start);
        paging.set(databrowse::BrowsePaging::kCount, count);
    }
}

class QueryConversionTest : public ::testing::Test {
protected:
    // Overrides are set through a static call and would outlast the test, so the restore setting
    // changed below must not reach the next one.
    void TearDown() override { Utils::ConfigLoader::ClearOverrides(); }
    // A failure may come back as a return value or as a thrown KeskError. Both end up as the
    // returned error, and thrown records which way it came. processors and state are not reset
    // here, so a test that converts several requests must clear what it compares.
    KeskError Convert(RequestBuilder& request) {
        try {
            return app->ConvertBrowseRequestQueries(request.Get(), processors, state);
        } catch (const KeskError& raised) {
            thrown = true;
            return raised;
        }
    }
    // A processors key is a pair: the filters text first, a single space when there are no
    // filters, then the query text. Only the second half is listed here.
    std::vector<std::string> QueryTexts() const {
        std::vector<std::string> texts;
        for (const auto& [key, entry] : processors) texts.push_back(key.second);
        return texts;
    }

    std::unique_ptr<IdxFSApp> app{dynamic_cast<IdxFSApp*>(CreateIdxCTreeApp(29))};
    QResultProcessorsMap_t processors;
    browse_info_t state;
    bool thrown = false;
};

// Entries are keyed by text, so d1 and d2 share one and the later d2 replaces d1 as its data
// processor. The state works the other way round: the first data query with a text fills it and d2
// leaves it alone. It therefore keeps d1's paging, start 5 and count 10, not 20 and 30.
TEST_F(QueryConversionTest, DataQueriesOfOneWhereClauseShareAnEntryAndTheFirstPrimesTheState) {
    RequestBuilder request = RequestBuilder::Find("/docs");
    AddQuery(request, 0, "d0", {}, 0, 0);  // empty text: leaves the state open
    AddQuery(request, 0, "d1", {{kName, 9, "*.txt"}}, 5, 10);
    AddQuery(request, 0, "d2", {{kName, 9, "*.txt"}}, 20, 30);
    ASSERT_TRUE(Convert(request).IsSuccess());
    EXPECT_EQ(QueryTexts(), (std::vector<std::string>{"", "filename:\"*.txt\""}));
    const auto& entry = processors.at({" ", "filename:\"*.txt\""});
    EXPECT_EQ(entry.dataProcessor.GetQueryId(), "d2");
    EXPECT_EQ(state.queryResultProcessors.dataProcessor.GetQueryId(), "d1");
    EXPECT_EQ(state.queryText, "filename:\"*.txt\"");
    EXPECT_EQ(state.pagingStart, 5u);
    EXPECT_EQ(state.requestedCount, 10u);
    EXPECT_EQ(state.filterKey, " ");
}

TEST_F(QueryConversionTest, AggregatesTopBottomAndIgnoredQueries) {
    RequestBuilder request = RequestBuilder::Find("/docs");
    AddQuery(request, 1, "a1", {{kExtension, 9, "txt"}});
    AddQuery(request, 1, "a2", {{kExtension, 9, "log"}});
    AddQuery(request, 2, "t1", {});
    AddQuery(request, 2, "t2", {});
    // Operator 3 on the name is refused with error 22 when converted, as the last test shows.
    // Success here proves that a query of this kind is skipped before its criteria are looked at.
    AddQuery(request, 4, "ignored", {{kName, 3, "refused if converted"}});
    AddQuery(request, 0, "rows", {{kItemKind, 9, "folder"}});
    ASSERT_TRUE(Convert(request).IsSuccess());
    // One entry each for "*.txt" and "*.log", one with an empty text shared by t1 and t2, and one
    // for rows with its own filters text. The kind 4 query adds none.
    EXPECT_EQ(processors.size(), 4u);
    EXPECT_EQ(processors.at({" ", "filename:\"*.txt\""}).aggrProcessors.size(), 1u);
    EXPECT_EQ(processors.at({" ", "filename:\"*.log\""}).aggrProcessors.size(), 1u);
    // The state gathers the aggregates of all entries, two here, although each entry holds just
    // its own. For top/bottom queries the last one replaces the earlier, in the entry and in the
    // state alike.
    EXPECT_EQ(state.queryResultProcessors.aggrProcessors.size(), 2u);
    EXPECT_EQ(processors.at({" ", ""}).topBottomProcessor.GetQueryId(), "t2");
    EXPECT_EQ(state.queryResultProcessors.topBottomProcessor.GetQueryId(), "t2");
    // The row criteria make the filters text, and stay with their entry.
    bool found = false;
    // Only the rows entry has a filters text other than the single space. found makes the test
    // fail if no such entry exists, since the loop would otherwise pass without checking anything.
    for (const auto& [key, entry] : processors) {
        if (key.first == " ") continue;
        found = true;
        EXPECT_NE(key.first.find("folder"), std::string::npos) << key.first;
        EXPECT_EQ(entry.filterCriteriaValues.size(), 1u);
        EXPECT_EQ(entry.dataProcessor.GetQueryId(), "rows");
    }
    EXPECT_TRUE(found);
}

// The requester's access is applied by version qualification on every road, never as a term of
// the query that some roads replace with their own.
TEST_F(QueryConversionTest, TheRequesterIsNoTermOfTheQueryWhateverTheRequestTypeAndStrictAcl) {
    struct Case {
        int64_t opType;
        int64_t strict;
        const char* sids;
        std::vector<std::string> expected;
    };
    // The request type, the strict setting and the list of sids vary, yet the expected texts are
    // the same in each case: one for the name criterion and one empty text for the query without
    // criteria.
    const Case cases[] = {
        {1, 0, "S-1 S-2", {"", "filename:\"*.txt\""}},
        {0, 0, "S-1 S-2", {"", "filename:\"*.txt\""}},
        {1, 1, "S-1 S-2", {"", "filename:\"*.txt\""}},
        {1, 0, "", {"", "filename:\"*.txt\""}},
    };
    for (const Case& c : cases) {
        // The fixture's map is shared by all cases, so leftovers from the previous one would
        // otherwise be counted as texts of this one.
        processors.clear();
        RequestBuilder request = RequestBuilder::Find("/docs");
        request.OpType(c.opType).StrictAcl(c.strict).UserAccess(c.sids);
        AddQuery(request, 0, "q1", {{kName, 9, "*.txt"}});
        AddQuery(request, 0, "q2", {});
        ASSERT_TRUE(Convert(request).IsSuccess());
        std::vector<std::string> texts = QueryTexts();
        // Both sides are sorted, so the comparison does not depend on the order in which the map
        // is walked.
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected) << c.opType << " " << c.strict << " [" << c.sids << "]";
    }
}

// Conversion edits the request itself, so the criteria are read back from it afterwards. With the
// setting at 1, the name, extension, 30 and 51 criteria and the one without a field are removed
// and the item kind stays. With 0, all six remain and the conversion ends with error 22.
TEST_F(QueryConversionTest, RestoreOfAllChildrenDropsTheFindsNameCriteria) {
    for (int key : {0, 1}) {
        Utils::ConfigLoader::SetOverride("RESTORE_ALL_CHILDREN_IN_FIND", key);
        RequestBuilder request = RequestBuilder::Restore("/docs");
        AddQuery(request, 0, "q", {{kName, 9, "*.txt"}, {kExtension, 9, "txt"}, {30, 9, "x"}, {51, 9, "y"},
                                   {kItemKind, 9, "file"}});
        request.Get().edit(BrowseRequest::kQueries)[0].edit(Query::kCriteria).add();  // no field
        // Kept, the criteria a find has no test for are refused.
        const KeskError converted = Convert(request);
        EXPECT_EQ(converted.GetErrNo(), key == 0 ? 22 : 0) << converted.GetText();
        std::vector<int64_t> left;
        // A criterion without a field is noted as -1, so the list shows whether it was kept and
        // where.
        for (auto criterion : request.Get().get(BrowseRequest::kQueries)[0].get(Query::kCriteria)) {
            left.push_back(criterion.get(databrowse::Criteria::kValue).has(databrowse::FilteredBrowseCriteriaValue::kField)
                               ? criterion.get(databrowse::Criteria::kValue).get(databrowse::FilteredBrowseCriteriaValue::kField)
                               : -1);
        }
        EXPECT_EQ(left, key == 0 ? (std::vector<int64_t>{kName, kExtension, 30, 51, kItemKind, -1})
                                 : (std::vector<int64_t>{kItemKind}))
            << key;
    }
}

TEST_F(QueryConversionTest, AWhereClauseThatDoesNotConvertIsRaised) {
    RequestBuilder request = RequestBuilder::Find("/docs");
    AddQuery(request, 0, "good", {{kName, 9, "*.txt"}});
    AddQuery(request, 0, "bad", {{kName, 3, "a"}});
    KeskError err = Convert(request);
    // Shows that the error came as an exception and not as a return value, so callers of the
    // conversion have to be ready to catch it.
    EXPECT_TRUE(thrown);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(state.queryText, "filename:\"*.txt\"");  // what came before stays
    // Conversion stops at the bad query and does not roll back: the entry made for the good one is
    // still in the map.
    EXPECT_EQ(processors.size(), 1u);
}

}  // namespace
}  // namespace I2
