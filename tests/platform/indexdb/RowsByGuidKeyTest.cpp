// A GUID set's slots name every row of a key, exactly, whatever the keys: as the block grows where
// it lies (runs moved up from its end, runs that wrap past its last slot, keys many rows share),
// after the entries below a merged id leave it, and after it starts again from nothing, as a
// rollback makes it. A huge-page block grows keeping its values, the grown part zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "indexdb/HugePageAllocator.h"
#include "indexdb/RowsByGuidKey.h"

namespace {

using namespace I2;

// What a search by key must name: every (key, offset) pair added.
using Model = std::vector<std::pair<uint32_t, uint64_t>>;

// Every key the model holds names its offsets and no other, a few keys it lacks name none, and a
// visit of every entry meets each pair once.
void ExpectSame(const RowsByGuidKey& rows, Model model, const std::string& when) {
    SCOPED_TRACE(when);
    std::sort(model.begin(), model.end());
    EXPECT_EQ(rows.Size(), model.size());
    std::vector<uint64_t> found;
    for (auto first = model.begin(); first != model.end();) {
        const uint32_t key = first->first;
        const auto last = std::find_if(first, model.end(), [&](const auto& pair) { return pair.first != key; });
        found.clear();
        rows.ForEachOfKey(key, [&](uint64_t offset) { found.push_back(offset); });
        std::sort(found.begin(), found.end());
        std::vector<uint64_t> expected;
        for (auto at = first; at != last; ++at) expected.push_back(at->second);
        ASSERT_EQ(found, expected) << "key " << key;
        first = last;
    }
    for (uint32_t absent : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        if (std::none_of(model.begin(), model.end(), [&](const auto& pair) { return pair.first == absent; })) {
            found.clear();
            rows.ForEachOfKey(absent, [&](uint64_t offset) { found.push_back(offset); });
            EXPECT_TRUE(found.empty()) << "key " << absent;
        }
    }
    Model visited;
    rows.ForEachByHome([&](uint32_t key, uint64_t offset) { visited.emplace_back(key, offset); });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, model);
}

TEST(RowsByGuidKeyTest, EveryRowOfAKeyIsNamedAsTheBlockGrowsIsCutAndStartsAgain) {
    // The key of the n-th row: spread at random, or gathered where runs grow long, wrap past the
    // block's last slot or begin at its first.
    const struct {
        const char* name;
        size_t rows;
        std::function<uint32_t(std::mt19937&, size_t)> key;
    } cases[] = {
        {"keys at random, past a block of huge pages", 200000, [](std::mt19937& random, size_t) { return random(); }},
        {"keys homed at the block's last slots",
         2000,
         [](std::mt19937& random, size_t) { return 0xFFFFFFFFu - random() % 0x00100000u; }},
        {"keys homed at the block's first slots",
         2000,
         [](std::mt19937& random, size_t) { return random() % 0x00100000u; }},
        {"a few keys each of many rows, among others at random",
         20000,
         [](std::mt19937& random, size_t n) { return n % 50 == 0 ? 0xFFFFFFF0u + n % 7 : random(); }},
        {"keys in the top and bottom quarters, one after the other",
         20000,
         [](std::mt19937& random, size_t n) {
             return n % 2 == 0 ? random() % 0x40000000u : 0xC0000000u + random() % 0x40000000u;
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::mt19937 random(7);
        RowsByGuidKey rows;
        Model model;
        size_t capacity = rows.Capacity();
        for (size_t n = 1; n <= test.rows; ++n) {
            const uint32_t key = test.key(random, n);
            rows.Add(key, n);
            model.emplace_back(key, n);
            if (n % 5 == 0) rows.Add(key, n);  // a row learnt twice stays once
            if (rows.Capacity() != capacity) {
                capacity = rows.Capacity();
                ExpectSame(rows, model, "grown to " + std::to_string(capacity) + " slots at row " + std::to_string(n));
                if (HasFatalFailure()) return;
            }
        }
        ExpectSame(rows, model, "all added");
        if (HasFatalFailure()) return;

        // A merge keeps the rows above its id, each then under an offset less it; the block then
        // grows again from a small one.
        const uint64_t floor = test.rows / 2;
        rows.KeepAbove(floor);
        Model kept;
        for (const auto& [key, offset] : model) {
            if (offset > floor) kept.emplace_back(key, offset - floor);
        }
        for (size_t n = test.rows - floor + 1; n <= test.rows; ++n) {
            const uint32_t key = test.key(random, n);
            rows.Add(key, n);
            kept.emplace_back(key, n);
        }
        ExpectSame(rows, kept, "cut at a merge, then grown again");
        if (HasFatalFailure()) return;

        // A rollback starts the set again: what it learns then is all it names.
        rows.Clear();
        Model again;
        for (size_t n = 1; n <= 3000; ++n) {
            const uint32_t key = test.key(random, n);
            rows.Add(key, n);
            again.emplace_back(key, n);
        }
        ExpectSame(rows, again, "started again");
        if (HasFatalFailure()) return;
    }
}

TEST(RowsByGuidKeyTest, AHugePageBlockGrowsKeepingItsValuesAndZeroBeyondThem) {
    const struct {
        size_t from;
        size_t to;
    } growths[] = {
        {100, 1000},               // small pages, in place or moved
        {1000, size_t{1} << 19},   // from small pages to huge ones: moved to an aligned mapping
        {size_t{1} << 19, size_t{1} << 21},  // whole huge pages, in place or moved
        {5000, 5001},              // within the pages it has
    };
    for (const auto& growth : growths) {
        SCOPED_TRACE(std::to_string(growth.from) + " to " + std::to_string(growth.to));
        HugePageBlock<uint64_t> block(growth.from);
        ASSERT_EQ(block.size(), growth.from);
        for (size_t at = 0; at < growth.from; ++at) {
            ASSERT_EQ(block[at], 0u);
            block[at] = at * 2654435761u + 1;
        }
        ASSERT_TRUE(block.Grow(growth.to));
        ASSERT_EQ(block.size(), growth.to);
        if (growth.to * sizeof(uint64_t) >= kHugeFrom) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % kHugePage, 0u);
        }
        for (size_t at = 0; at < growth.from; ++at) ASSERT_EQ(block[at], at * 2654435761u + 1) << at;
        for (size_t at = growth.from; at < growth.to; ++at) ASSERT_EQ(block[at], 0u) << at;
    }
}

}  // namespace
