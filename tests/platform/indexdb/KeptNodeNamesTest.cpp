#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexdb/KeptNodeNames.h"

namespace I2 {
namespace {

// Names kept in any order are found by id whichever way the ids are asked for, next to the last one
// found or far from it; an id never kept is not found and leaves the name as it was.
struct KeptNamesCase {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> kept;
    std::vector<uint32_t> asked;
    std::vector<std::string> expected;  // "-" where the id is not found
};

class KeptNodeNamesTest : public ::testing::TestWithParam<KeptNamesCase> {};

TEST_P(KeptNodeNamesTest, FindsEachKeptNameByItsId) {
    const KeptNamesCase& c = GetParam();
    KeptNodeNames names;
    for (const auto& [id, name] : c.kept) names.Add(id, name);
    EXPECT_EQ(names.Size(), c.kept.size());
    std::vector<std::string> found;
    for (uint32_t id : c.asked) {
        std::string name = "-";
        const bool isKept = names.Find(id, name);
        EXPECT_EQ(isKept, name != "-") << id;
        found.push_back(name);
    }
    EXPECT_EQ(found, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptNodeNamesTest,
    ::testing::Values(
        KeptNamesCase{"None", {}, {1, 0}, {"-", "-"}},
        KeptNamesCase{"InOrderAskedUp", {{10, "a"}, {11, "bb"}, {12, ""}, {14, "d"}}, {10, 11, 12, 13, 14, 15},
                      {"a", "bb", "", "-", "d", "-"}},
        KeptNamesCase{"InOrderAskedDown", {{10, "a"}, {11, "bb"}, {12, "c"}, {14, "d"}}, {14, 12, 11, 10, 9},
                      {"d", "c", "bb", "a", "-"}},
        KeptNamesCase{"OutOfOrder", {{30, "x"}, {5, "a long name beyond the short buffer"}, {17, "m"}, {1, "f"}},
                      {17, 1, 30, 5, 2, 17}, {"m", "f", "x", "a long name beyond the short buffer", "-", "m"}},
        KeptNamesCase{"KeptTwice", {{7, "same"}, {3, "c"}, {7, "same"}}, {7, 3, 7}, {"same", "c", "same"}},
        KeptNamesCase{"FarApart", {{1, "a"}, {1000000, "b"}, {4000000000u, "c"}}, {4000000000u, 1, 1000000, 999999},
                      {"c", "a", "b", "-"}}),
    [](const ::testing::TestParamInfo<KeptNamesCase>& info) { return std::string(info.param.name); });

// The names of one set added to another are found beside the other's own.
TEST(KeptNodeNamesTest, NamesAddedFromAnotherSetAreFoundBesideItsOwn) {
    KeptNodeNames names;
    names.Add(20, "own");
    KeptNodeNames more;
    more.Add(25, "added");
    more.Add(10, "first");
    names.Add(more);
    std::string name;
    ASSERT_TRUE(names.Find(10, name));
    EXPECT_EQ(name, "first");
    ASSERT_TRUE(names.Find(20, name));
    EXPECT_EQ(name, "own");
    ASSERT_TRUE(names.Find(25, name));
    EXPECT_EQ(name, "added");
}

// Many names: room enough that it goes to the spare buffers when the set goes, and comes back to
// the next set kept.
KeptNodeNames ManyNames(uint32_t firstId, const std::string& prefix) {
    KeptNodeNames names;
    for (uint32_t i = 0; i < 2000; ++i) names.Add(firstId + i, prefix + std::to_string(i));
    return names;
}

// The name names keeps for id; "-" when it keeps none.
std::string NameFound(const KeptNodeNames& names, uint32_t id) {
    std::string name = "-";
    return names.Find(id, name) ? name : "-";
}

// A set that moves keeps its names; one moved from, or assigned over, holds none of what it held;
// and a set kept in the room another set gave back finds only its own names.
TEST(KeptNodeNamesTest, NamesFollowTheirSetAcrossMovesAndReusedRoom) {
    {
        KeptNodeNames first = ManyNames(1, "old");
        KeptNodeNames moved(std::move(first));
        EXPECT_TRUE(first.Empty());
        EXPECT_EQ(NameFound(first, 1), "-");
        EXPECT_EQ(NameFound(moved, 2000), "old1999");
        KeptNodeNames assigned = ManyNames(5000, "gone");
        assigned = std::move(moved);
        EXPECT_TRUE(moved.Empty());
        EXPECT_EQ(NameFound(assigned, 5000), "-");
        EXPECT_EQ(NameFound(assigned, 1), "old0");
        const KeptNodeNames copy = assigned;
        EXPECT_EQ(NameFound(copy, 1000), "old999");
    }
    KeptNodeNames next;
    next.Add(3000, "n");
    next.Add(2, "new");
    EXPECT_EQ(next.Size(), 2u);
    const std::vector<std::string> found{NameFound(next, 1), NameFound(next, 5000), NameFound(next, 2),
                                         NameFound(next, 3000)};
    EXPECT_EQ(found, (std::vector<std::string>{"-", "-", "new", "n"}));
}

// A view of a kept name still reads that name after the set is moved, copied from, or has its
// bytes taken: a later page orders by names viewed before they were handed over. Names of a few
// bytes in all are the case to watch, as a string keeps those inside itself.
TEST(KeptNodeNamesTest, ViewsOfKeptNamesStayValidWhenTheNamesAreHandedOver) {
    for (const uint32_t count : {2u, 2000u}) {
        // No spare room at hand, as in a fresh process: the names get room of their own.
        while (SpareBuffers<std::string>::Take().capacity() >= SpareBuffers<std::string>::kLeastBytes) {
        }
        KeptNodeNames names;
        for (uint32_t i = 0; i < count; ++i) names.Add(i + 1, i % 2 == 0 ? "a" : "bc");
        std::string_view first;
        std::string_view last;
        ASSERT_TRUE(names.Find(1, first));
        ASSERT_TRUE(names.Find(count, last));
        const KeptNodeNames copy = names;
        KeptNodeNames moved(std::move(names));
        KeptNodeNames assigned;
        assigned = std::move(moved);
        EXPECT_EQ(std::string(first), "a") << count;
        EXPECT_EQ(std::string(last), "bc") << count;
        const std::string bytes = assigned.TakeBytes();
        EXPECT_TRUE(assigned.Empty());
        EXPECT_EQ(std::string(first), "a") << count;
        EXPECT_EQ(std::string(last), "bc") << count;
        EXPECT_GE(first.data(), bytes.data());
        EXPECT_LE(last.data() + last.size(), bytes.data() + bytes.size());
        EXPECT_EQ(NameFound(copy, count), "bc");
    }
}

}  // namespace
}  // namespace I2
