/*
 * Checks that a data processor goes on feeding the same result set after it is copied, assigned,
 * stored in a map or moved, and that processors nobody set up accept rows without effect. A
 * processor is made ready by Initialize and then InitializeCache; from then on each
 * ProcessQueryResult adds the given version id to the cache it was pointed at. That cache is
 * borrowed, so the tests declare it before the processors that use it. The last test fixes the
 * values aggregates start from.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "indexdb/CTreeTable.h"
#include "results/ResultProcessors.h"
#include "results/ResultSetCache.h"

namespace I2 {
namespace {

// A detached one-column table: the processors only pass the row on, they never read it here.
class RowFixture {
public:
    RowFixture() : m_table(TableDef{"rows", {{"id", ColumnType::kInteger}}, true, {}}), m_row(&m_table) {}
    CTreeCursorBase& Row() { return m_row; }

private:
    // Declared before m_row because members are constructed in declaration order and m_row is
    // given this table's address.
    CTreeTableBase m_table;
    CTreeCursorBase m_row;
};

// Uses EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. The returned processor still points at the caller's cache, which must outlive it.
DataQueryResultProcessor PagingProcessor(ResultSetCache& cache) {
    DataQueryResultProcessor processor;
    std::vector<databrowse::FilteredBrowseField> noSortFields;
    // One default criterion makes the where clause non-empty, so a copy that lost it would fail
    // the size check of 1.
    std::vector<databrowse::Criteria> whereClause(1);
    EXPECT_TRUE(processor.Initialize("q1", 50, 0, noSortFields, true, whereClause).IsSuccess());
    // Has to come after Initialize: a processor that was not initialised ignores the cache.
    EXPECT_TRUE(processor.InitializeCache("q1", "/unused", &cache).IsSuccess());
    return processor;
}

struct CopyCase {
    const char* name;
    std::function<DataQueryResultProcessor(DataQueryResultProcessor&)> copy;
};

class DataProcessorCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(DataProcessorCopyTest, CopyCollectsIntoTheSameResultSetCache) {
    ResultSetCache cache("sid_0_FF");
    DataQueryResultProcessor original = PagingProcessor(cache);
    DataQueryResultProcessor copy = GetParam().copy(original);
    EXPECT_TRUE(copy.IsInitialized());
    EXPECT_EQ(copy.GetQueryId(), "q1");
    EXPECT_EQ(copy.GetType(), DATA_QUERY_PROCESSOR);
    EXPECT_EQ(copy.GetWhereClause().size(), 1u);

    // The copy adds 41 and the original adds 42. Had the copy collected into a set of its own, the
    // cache would hold only 42.
    RowFixture rows;
    ASSERT_TRUE(copy.ProcessQueryResult(nullptr, rows.Row(), 41, nullptr, nullptr).IsSuccess());
    ASSERT_TRUE(original.ProcessQueryResult(nullptr, rows.Row(), 42, nullptr, nullptr).IsSuccess());
    EXPECT_EQ(cache.GetResults().Ids(), (std::vector<uint64_t>{41, 42}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DataProcessorCopyTest,
    ::testing::Values(
        CopyCase{"CopyConstruction", [](DataQueryResultProcessor& p) { return DataQueryResultProcessor(p); }},
        CopyCase{"CopyAssignment",
                 [](DataQueryResultProcessor& p) {
                     DataQueryResultProcessor target;
                     target = p;
                     return target;
                 }},
        CopyCase{"IntoTheProcessorsOfAQuery",
                 [](DataQueryResultProcessor& p) {
                     QueryResultProcessors_t processors;
                     processors.dataProcessor = p;
                     // The processor is copied three times here: into the struct, with the struct
                     // into the map, and out again on return, since the map dies with the lambda.
                     QResultProcessorsMap_t map;
                     map.emplace(std::make_pair(std::string(" f"), std::string("q")), processors);
                     return map.begin()->second.dataProcessor;
                 }},
        // The move takes the original's where clause; only the pointer and scalars stay behind.
        CopyCase{"MoveConstruction",
                 [](DataQueryResultProcessor& p) {
                     DataQueryResultProcessor keep(p);
                     // Moves from a second copy, because the test still feeds the original
                     // afterwards.
                     DataQueryResultProcessor moved(std::move(keep));
                     return moved;
                 }}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(QueryResultProcessorsTest, FreshProcessorsFedRowsChangeNothing) {
    QueryResultProcessors_t processors;
    EXPECT_FALSE(processors.dataProcessor.IsInitialized());
    EXPECT_TRUE(processors.aggrProcessors.empty());
    EXPECT_FALSE(processors.topBottomProcessor.IsEnabled());
    EXPECT_EQ(processors.topBottomProcessor.GetType(), TOPBOTTOM_QUERY_PROCESSOR);

    // A cache handed to a processor that was never initialised is not taken.
    ResultSetCache cache("sid_0_FF");
    ASSERT_TRUE(processors.dataProcessor.InitializeCache("q", "/unused", &cache).IsSuccess());
    RowFixture rows;
    for (uint64_t versionId : {7u, 8u, 9u}) {
        EXPECT_TRUE(processors.dataProcessor.ProcessQueryResult(nullptr, rows.Row(), versionId, nullptr, nullptr)
                        .IsSuccess());
        EXPECT_TRUE(processors.topBottomProcessor.ProcessQueryResult(nullptr, rows.Row(), versionId, nullptr, nullptr)
                        .IsSuccess());
    }
    // Every call above reports success even though nothing is stored, so only the empty
    // collections prove that the rows were ignored.
    EXPECT_TRUE(cache.GetResults().Empty());
    EXPECT_TRUE(processors.topBottomProcessor.GetKeptItems().empty());
}

TEST(QueryResultProcessorsTest, AggregateAccumulatorStartsFromTheNeutralValueOfItsType) {
    // A minimum has to start at the largest value so that the first row replaces it: the smaller
    // of UINT64_MAX and 5 is 5, whereas a start of 0 would stay 0.
    EXPECT_EQ(AggregateData(databrowse::AGGR_TYPE_MINIMUM).value, UINT64_MAX);
    for (databrowse::AggrType type : {databrowse::AGGR_TYPE_MAXIMUM, databrowse::AGGR_TYPE_AVERAGE,
                                      databrowse::AGGR_TYPE_SUM, databrowse::AGGR_TYPE_COUNT}) {
        const AggregateData data(type);
        EXPECT_EQ(data.value, 0u) << type;
        EXPECT_EQ(data.count, 0u) << type;
    }
    AggrQueryResultProcessor processor;
    EXPECT_EQ(processor.GetType(), AGGR_QUERY_PROCESSOR);
    EXPECT_FALSE(processor.IsGrouped());
    EXPECT_EQ(processor.GetTotals().value, 0u);
    EXPECT_EQ(processor.GetTotals().count, 0u);
}

}  // namespace
}  // namespace I2
