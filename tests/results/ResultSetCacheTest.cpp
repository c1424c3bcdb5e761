/*
 * Checks how result sets are named, found, created and filled. QPathCache builds an id from its
 * own name, the sort fields and the sort order, and GetCache looks that id up, answering 1 for a
 * set it made, 0 for one it found and -4 for one that is absent and not to be made.
 * CacheIdentifier is tested for a strict order over its three texts. The last suite writes keys to
 * a sort cache, closes it and lets a result set take the version ids over in key order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexdb/TVarlenSortCache.h"
#include "results/QPathCache.h"
#include "results/ResultSetCache.h"
#include "support/ActionLogFixture.h"

namespace I2 {
namespace {

using Fields = std::vector<databrowse::FilteredBrowseField>;

Fields MakeFields(std::initializer_list<int32_t> numbers) {
    Fields fields;
    for (int32_t number : numbers) fields.push_back(static_cast<databrowse::FilteredBrowseField>(number));
    return fields;
}

struct UniqueIdCase {
    const char* name;
    std::vector<int32_t> fields;
    bool order;
    // The cache's name, then an underscore and number for each field, then _FF for ascending or
    // _FE for descending. Name sid_0 with fields -3 and 7, descending, gives sid_0_-3_7_FE;
    // without fields only the name and the order remain.
    const char* expected;
};

class UniqueIdTest : public ::testing::TestWithParam<UniqueIdCase> {};

TEST_P(UniqueIdTest, NamesFieldsInSignedDecimalThenTheOrder) {
    const UniqueIdCase& c = GetParam();
    QPathCache cache("sid_0");
    Fields fields;
    for (int32_t number : c.fields) fields.push_back(static_cast<databrowse::FilteredBrowseField>(number));
    // The type never changes the id.
    EXPECT_EQ(cache.GenerateUniqueId(fields, c.order, CACHE_TYPE_WHOLE), c.expected);
    EXPECT_EQ(cache.GenerateUniqueId(fields, c.order, CACHE_TYPE_PARTIAL), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueIdTest,
    ::testing::Values(UniqueIdCase{"TwoFieldsAscending", {0, 2}, true, "sid_0_0_2_FF"},
                      UniqueIdCase{"TwoFieldsDescending", {0, 2}, false, "sid_0_0_2_FE"},
                      UniqueIdCase{"FieldThirtyEight", {38}, true, "sid_0_38_FF"},
                      UniqueIdCase{"NegativeField", {-3, 7}, false, "sid_0_-3_7_FE"},
                      UniqueIdCase{"NoFields", {}, true, "sid_0_FF"}),
    [](const ::testing::TestParamInfo<UniqueIdCase>& info) { return std::string(info.param.name); });

TEST(QPathCacheTest, EachSortOrderOfAQueryGetsItsOwnCache) {
    QPathCache cache("sid_0");
    Fields fields = MakeFields({0, 2});
    std::string ascendingId;
    std::string descendingId;
    // The fourth argument is an output: GetCache writes the generated id there, and FindCache
    // needs that id to reach the set.
    EXPECT_EQ(cache.GetCache(fields, true, CACHE_TYPE_WHOLE, ascendingId, true), 1);
    EXPECT_EQ(cache.GetCache(fields, false, CACHE_TYPE_WHOLE, descendingId, true), 1);
    ASSERT_EQ(ascendingId, "sid_0_0_2_FF");
    ASSERT_EQ(descendingId, "sid_0_0_2_FE");
    ResultSetCache* ascending = cache.FindCache(ascendingId);
    ResultSetCache* descending = cache.FindCache(descendingId);
    ASSERT_NE(ascending, nullptr);
    ASSERT_NE(descending, nullptr);
    EXPECT_NE(ascending, descending);
    EXPECT_TRUE(ascending->GetOrder());
    EXPECT_FALSE(descending->GetOrder());
    EXPECT_EQ(ascending->GetUniqueId(), ascendingId);

    std::string again;
    // The same fields and order lead to the same id, so the set made above is found (0) instead of
    // a second one being made (1).
    EXPECT_EQ(cache.GetCache(fields, true, CACHE_TYPE_WHOLE, again, true), 0);
    EXPECT_EQ(cache.FindCache(again), ascending);
}

TEST(QPathCacheTest, MissingCacheWithoutCreationAnswersMinusFourAndStillNamesTheId) {
    QPathCache cache("S1_0");
    Fields fields = MakeFields({5});
    // Starts with other text to show that the id is overwritten even when the answer is -4.
    std::string id = "left over";
    EXPECT_EQ(cache.GetCache(fields, true, CACHE_TYPE_PARTIAL, id, false), -4);
    EXPECT_EQ(id, "S1_0_5_FF");
    EXPECT_EQ(cache.FindCache(id), nullptr);
}

// The id leaves the type out, so a partial request may meet a whole set of the same query and
// order; the type decides how the cache is used, never the request.
TEST(QPathCacheTest, WholeOrPartialIsDecidedByTheCacheNotByTheRequest) {
    QPathCache cache("sid_0");
    Fields fields = MakeFields({1});
    std::string id;
    ASSERT_EQ(cache.GetCache(fields, true, CACHE_TYPE_WHOLE, id, true), 1);
    std::string partialId;
    EXPECT_EQ(cache.GetCache(fields, true, CACHE_TYPE_PARTIAL, partialId, true), 0);
    ASSERT_EQ(partialId, id);
    ResultSetCache* whole = cache.FindCache(id);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->GetCacheType(), CACHE_TYPE_WHOLE);
    EXPECT_EQ(whole->AsPartial(), nullptr);

    std::string descendingId;
    // Descending order gives the id sid_0_1_FE. Asking for ascending again would find the whole
    // set under sid_0_1_FF, and no partial set would be made.
    ASSERT_EQ(cache.GetCache(fields, false, CACHE_TYPE_PARTIAL, descendingId, true), 1);
    ResultSetCache* made = cache.FindCache(descendingId);
    ASSERT_NE(made, nullptr);
    PartialResultSetCache* partial = made->AsPartial();
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->GetNextBucket(), 0u);
    EXPECT_FALSE(partial->GetNoMore());
    EXPECT_FALSE(partial->GetOrder());

    // Any type other than partial makes a whole set.
    std::string otherId = "other";
    // CreateCache files the set under the id it is handed, here "other", without generating one
    // from the fields.
    EXPECT_EQ(cache.CreateCache(fields, otherId, 7, true), 1);
    EXPECT_EQ(cache.FindCache(otherId)->AsPartial(), nullptr);
}

struct IdentifierCase {
    const char* name;
    CacheIdentifier smaller;
    CacheIdentifier larger;
};

class CacheIdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

// Both directions and the comparison with itself are checked, because sorted containers lose or
// duplicate keys when an order is not strict.
TEST_P(CacheIdentifierTest, OrdersByFirstThenSecondThenThird) {
    const IdentifierCase& c = GetParam();
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_FALSE(c.smaller < c.smaller);
}

// In the last case the bytes are 127 and 128. Compared as signed characters, the second would be
// -128 and sort first, so the order must treat bytes as unsigned.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheIdentifierTest,
    ::testing::Values(IdentifierCase{"ThirdDecidesWhenTheRestIsEqual", {"/a", "q", "f1"}, {"/a", "q", "f2"}},
                      IdentifierCase{"FirstWinsOverLaterTexts", {"/a", "zz", "zz"}, {"/b", "a", "a"}},
                      IdentifierCase{"SecondWinsOverThird", {"/a", "p", "z"}, {"/a", "q", "a"}},
                      IdentifierCase{"ProperPrefixComesFirst", {"/a", "", ""}, {"/ab", "", ""}},
                      IdentifierCase{"BytesCompareUnsigned", {"/a\x7f", "", ""}, {"/a\x80", "", ""}}),
    [](const ::testing::TestParamInfo<IdentifierCase>& info) { return std::string(info.param.name); });

// Picking from a real sort cache that spills to its file: more keys than it keeps in memory.
struct PickCase {
    const char* name;
    std::vector<uint64_t> before;    // what the result set holds already
    std::vector<uint64_t> sortKeys;  // the key of version id 100 + i is sortKeys[i]
    // True empties the set before picking; false puts the picked ids after those it holds.
    bool clear;
    std::vector<uint64_t> expected;  // in the order the set holds them
};

class PickResultsTest : public ::testing::TestWithParam<PickCase> {
protected:
    IdxTest::ScratchDirectory m_dir{"pick"};
};

TEST_P(PickResultsTest, TakesVersionIdsInSortOrder) {
    const PickCase& c = GetParam();
    ResultSetCache cache("sid_0_FF");
    // Ids added one by one come out ascending (8, 7 gives 7, 8), while picked ids keep the order
    // of their sort keys.
    for (uint64_t id : c.before) cache.Add(id);
    {
        // The inner block destroys the sort cache before the results are checked, so the set must
        // have taken the ids over by then.
        TVarlenSortCache sortCache;
        ASSERT_EQ(sortCache.Initialize(1, 8, "pick", m_dir.path(), true, true, nullptr), 0);
        // Set before the first key is stored, so that the cases with five and seven keys have to
        // spill.
        sortCache.SetMemoryLimit(3);
        for (size_t i = 0; i < c.sortKeys.size(); ++i) {
            // Each entry takes these steps in this order: prepare the key, add its fields, finish
            // it, then store it with its value, here the version id.
            sortCache.PrepareKey();
            sortCache.AddFieldToKey(c.sortKeys[i]);
            ASSERT_TRUE(sortCache.FinishKey().IsSuccess());
            ASSERT_EQ(sortCache.StoreCurrentKeywithVal(static_cast<uint64_t>(100 + i)), 0);
        }
        // Writing ends here; the keys are picked only after the close.
        ASSERT_EQ(sortCache.Close(false), 0);
        if (c.sortKeys.size() > 3) {
            ASSERT_TRUE(sortCache.HasSpilled());
        }
        cache.PickResultsFromSortCache(sortCache, c.clear);
    }
    EXPECT_EQ(cache.GetResults().Ids(), c.expected);
}

// In the first case the smallest key, 0, sits at index 6, so id 106 comes first; then key 10 at
// index 1 gives 101, key 20 gives 103, and so on up to key 60, which gives 105. The earlier ids 7
// and 8 are gone because clear is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickResultsTest,
    ::testing::Values(
        PickCase{"ClearReplacesWithSortOrder", {7, 8}, {50, 10, 40, 20, 30, 60, 0}, true,
                 {106, 101, 103, 104, 102, 100, 105}},
        PickCase{"AccumulateAppendsAfterEarlierBuckets", {7, 3}, {50, 10, 40, 20, 30}, false,
                 {3, 7, 101, 103, 104, 102, 100}},
        PickCase{"EmptySortCacheWithClearLeavesNothing", {7, 8}, {}, true, {}},
        PickCase{"EmptySortCacheWithoutClearKeepsTheSet", {8, 7}, {}, false, {7, 8}}),
    [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace I2
