// The merged GUID keys kept as blocks of sorted pairs: a block answers each key's rows exactly
// (any 32-bit key, any 64-bit row), refuses bytes that are not a block's, and a merge of any batch
// into any blocks leaves blocks that together hold every pair merged once, each key's pairs in one
// block, as a brute-force list of the pairs says, after each of many merges and after a rolled-back
// one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/IndexStore.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using Pair = GuidKeyBlocks::Pair;
using IdxTest::TempDir;

std::vector<uint64_t> RowsOf(const std::vector<Pair>& pairs, int64_t key) {
    std::vector<uint64_t> rows;
    for (const Pair& pair : pairs) {
        if (pair.key == key) rows.push_back(pair.row);
    }
    return rows;
}

// The keys to ask of pairs: each of theirs (every step-th), those beside each, and the ends of the
// key range.
std::set<int64_t> KeysToAsk(const std::vector<Pair>& pairs, size_t step = 1) {
    std::set<int64_t> keys = {INT32_MIN, INT32_MAX, 0, -1};
    for (size_t at = 0; at < pairs.size(); at += step) {
        keys.insert(pairs[at].key);
        keys.insert(pairs[at].key - 1);
        keys.insert(pairs[at].key + 1);
    }
    return keys;
}

TEST(GuidKeyBlocksTest, ABlockAnswersEachKeysRowsAsItsPairsSay) {
    std::mt19937_64 random(3);
    std::vector<Pair> large;
    for (int i = 0; i < 700; ++i) {
        large.push_back({static_cast<int32_t>(random()), 1 + random() % 2000000});
    }
    std::sort(large.begin(), large.end(),
              [](const Pair& a, const Pair& b) { return a.key < b.key || (a.key == b.key && a.row < b.row); });
    large.erase(std::unique(large.begin(), large.end()), large.end());
    const struct {
        const char* name;
        std::vector<Pair> pairs;  // sorted by key then row
    } cases[] = {
        {"one pair", {{5, 1}}},
        {"one key, rows of every width", {{7, 1}, {7, 2}, {7, 300}, {7, uint64_t{1} << 40}, {7, INT64_MAX}}},
        {"keys at both ends of the 32-bit range", {{INT32_MIN, 9}, {-1, 3}, {0, 3}, {INT32_MAX, 1}}},
        {"keys a byte apart, one row", {{10, 4}, {11, 4}, {265, 4}}},
        {"rows far apart", {{1, 1}, {2, uint64_t{1} << 33}, {2, (uint64_t{1} << 33) + 1}, {3, INT64_MAX}}},
        {"random keys and rows of a large job", large},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::string block;
        GuidKeyBlocks::Encode(test.pairs.data(), test.pairs.size(), block);
        const int64_t firstKey = test.pairs.front().key;
        std::vector<Pair> decoded;
        ASSERT_TRUE(GuidKeyBlocks::Decode(firstKey, block.data(), block.size(), decoded));
        EXPECT_EQ(decoded, test.pairs);
        for (int64_t key : KeysToAsk(test.pairs)) {
            std::vector<uint64_t> rows;
            ASSERT_TRUE(GuidKeyBlocks::RowsOfKey(firstKey, block.data(), block.size(), key, rows));
            EXPECT_EQ(rows, RowsOf(test.pairs, key)) << "key " << key;
        }
    }
}

// Bytes that are not a block's (a damaged file) are refused, never read past their end.
TEST(GuidKeyBlocksTest, BytesThatAreNotABlocksAreRefused) {
    std::string sound;
    const std::vector<Pair> pairs = {{1, 10}, {2, 20}, {300, 30}};
    GuidKeyBlocks::Encode(pairs.data(), pairs.size(), sound);
    const auto withByte = [&](size_t at, char value) {
        std::string bytes = sound;
        bytes[at] = value;
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no bytes", ""},
        {"a header cut short", sound.substr(0, 12)},
        {"a pair cut short", sound.substr(0, sound.size() - 1)},
        {"a byte more than its pairs", sound + '\0'},
        {"keys wider than 32 bits", withByte(0, static_cast<char>(0x51))},
        {"rows wider than 64 bits", withByte(0, static_cast<char>(0x19))},
        {"no pairs", std::string(1, '\x11') + std::string(12, '\0')},
        {"a count beyond its bytes", withByte(12, '\x01')},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<Pair> decoded;
        std::vector<uint64_t> rows;
        EXPECT_FALSE(GuidKeyBlocks::Decode(1, test.bytes.data(), test.bytes.size(), decoded));
        EXPECT_TRUE(decoded.empty());
        EXPECT_FALSE(GuidKeyBlocks::RowsOfKey(1, test.bytes.data(), test.bytes.size(), 2, rows));
    }
}

// ---- Merges into a table's blocks.

constexpr const char* kTable = "t";

// A store with an empty block table of kTable.
struct BlockStore {
    BlockStore() {
        EXPECT_TRUE(IndexStore::Open(dir.Path(), true, store).IsSuccess());
        EXPECT_TRUE(store->Execute(GuidKeyBlocks::CreateSql(kTable)).IsSuccess());
    }
    KeskError Merge(const std::vector<Pair>& pairs, bool commit = true) {
        SortedRowBatch batch;
        for (const Pair& pair : pairs) batch.AddNumber(pair.key, static_cast<int64_t>(pair.row));
        batch.Sort();
        IndexTransaction unit(store);
        KeskError err = unit.Begin();
        if (err.IsSuccess()) err = GuidKeyBlocks::Merge(*store, kTable, batch);
        if (err.IsSuccess() && commit) err = unit.Commit();
        return err;
    }
    std::vector<uint64_t> Find(int64_t key) {
        std::vector<uint64_t> rows;
        EXPECT_TRUE(GuidKeyBlocks::Find(*store, GuidKeyBlocks::TableOf(kTable), GuidKeyBlocks::FindSql(kTable), key, rows)
                        .IsSuccess());
        return rows;
    }

    TempDir dir;
    std::shared_ptr<IndexStore> store;
};

// Every block of the table, in key order: its first key and pairs.
std::vector<std::pair<int64_t, std::vector<Pair>>> ReadBlocks(IndexStore& store) {
    std::vector<std::pair<int64_t, std::vector<Pair>>> blocks;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_TRUE(store.Prepare("SELECT first_key, pairs FROM " + GuidKeyBlocks::TableOf(kTable) + " ORDER BY first_key",
                              stmt)
                    .IsSuccess());
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        blocks.emplace_back(sqlite3_column_int64(stmt, 0), std::vector<Pair>());
        const void* bytes = sqlite3_column_blob(stmt, 1);
        EXPECT_TRUE(GuidKeyBlocks::Decode(blocks.back().first, bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, 1)),
                                          blocks.back().second));
    }
    sqlite3_reset(stmt);
    return blocks;
}

// The blocks hold exactly the pairs merged, each once, in order, each block starting at its first
// key, no key's pairs in two blocks, and none larger than a search copies cheaply (1,200 bytes)
// but by one key's pairs;
// the keys of the batch merged last, and some of the others, are found with their rows.
void ExpectBlocksHold(BlockStore& blocks, const std::set<std::pair<int64_t, uint64_t>>& merged,
                      const std::vector<Pair>& batch) {
    std::vector<Pair> expected;
    std::map<int64_t, std::vector<uint64_t>> rowsOfKey;
    for (const auto& [key, row] : merged) {
        expected.push_back({key, row});
        rowsOfKey[key].push_back(row);
    }
    const auto rowsOf = [&](int64_t key) {
        auto found = rowsOfKey.find(key);
        return found == rowsOfKey.end() ? std::vector<uint64_t>() : found->second;
    };
    std::vector<Pair> held;
    for (const auto& [firstKey, pairs] : ReadBlocks(*blocks.store)) {
        ASSERT_FALSE(pairs.empty());
        EXPECT_EQ(pairs.front().key, firstKey);
        EXPECT_TRUE(held.empty() || held.back().key < firstKey) << "a key in two blocks: " << firstKey;
        std::string bytes;
        GuidKeyBlocks::Encode(pairs.data(), pairs.size(), bytes);
        EXPECT_TRUE(pairs.front().key == pairs.back().key || bytes.size() < 1200)
            << "a block of " << bytes.size() << " bytes at " << firstKey;
        held.insert(held.end(), pairs.begin(), pairs.end());
    }
    EXPECT_EQ(held, expected);
    std::set<int64_t> keys = KeysToAsk(expected, 16);
    keys.merge(KeysToAsk(batch));
    for (int64_t key : keys) ASSERT_EQ(blocks.Find(key), rowsOf(key)) << "key " << key;
}

TEST(GuidKeyBlocksTest, MergesLeaveEveryPairInItsKeysBlockOnce) {
    std::mt19937_64 random(17);
    const auto anyKey = [&] { return static_cast<int64_t>(static_cast<int32_t>(random())); };
    std::set<std::pair<int64_t, uint64_t>> merged;
    uint64_t nextRow = 1;
    const auto job = [&](size_t count) {
        std::vector<Pair> pairs;
        for (size_t i = 0; i < count; ++i) pairs.push_back({anyKey(), nextRow++});
        return pairs;
    };
    const struct {
        const char* name;
        std::function<std::vector<Pair>()> batch;
        bool commit;
    } steps[] = {
        {"a full job into no blocks", [&] { return job(20000); }, true},
        {"a second full job: every block rewritten", [&] { return job(20000); }, true},
        {"one pair below every block, one above, one among them",
         [&] {
             return std::vector<Pair>{{INT32_MIN, nextRow++}, {INT32_MAX, nextRow++}, {merged.begin()->first + 1, nextRow++}};
         },
         true},
        {"a small job: a few blocks rewritten among blocks that stay", [&] { return job(40); }, true},
        {"more rows of a key than a block holds, and its neighbours",
         [&] {
             std::vector<Pair> pairs;
             const int64_t key = std::next(merged.begin(), static_cast<long>(merged.size() / 2))->first;
             for (int i = 0; i < 3000; ++i) pairs.push_back({key, nextRow++});
             pairs.push_back({key - 1, nextRow++});
             pairs.push_back({key + 1, nextRow++});
             return pairs;
         },
         true},
        {"pairs merged already, and a pair twice in the batch",
         [&] {
             std::vector<Pair> pairs;
             size_t at = 0;
             for (const auto& [key, row] : merged) {
                 if (at++ % 997 == 0) pairs.push_back({key, row});
             }
             pairs.push_back({anyKey(), nextRow});
             pairs.push_back(pairs.back());
             ++nextRow;
             return pairs;
         },
         true},
        {"rows far above the others", [&] {
             nextRow += uint64_t{1} << 40;
             return job(500);
         },
         true},
        {"a merge rolled back", [&] { return job(5000); }, false},
        {"an incremental of an eighth", [&] { return job(6000); }, true},
    };
    BlockStore blocks;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::vector<Pair> batch = step.batch();
        ASSERT_TRUE(blocks.Merge(batch, step.commit).IsSuccess());
        if (step.commit) {
            for (const Pair& pair : batch) merged.insert({pair.key, pair.row});
        }
        ExpectBlocksHold(blocks, merged, batch);
    }
}

// A damaged block answers 1001 to a search and to a merge that reaches it, and changes nothing.
TEST(GuidKeyBlocksTest, ADamagedBlockAnswersAnError) {
    BlockStore blocks;
    ASSERT_TRUE(blocks.Merge({{10, 1}, {20, 2}}).IsSuccess());
    ASSERT_TRUE(blocks.store
                    ->Execute("INSERT INTO " + GuidKeyBlocks::TableOf(kTable) + " (first_key, pairs) VALUES (100, x'00')")
                    .IsSuccess());
    std::vector<uint64_t> rows;
    KeskError err =
        GuidKeyBlocks::Find(*blocks.store, GuidKeyBlocks::TableOf(kTable), GuidKeyBlocks::FindSql(kTable), 150, rows);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(blocks.Merge({{120, 3}}).GetErrNo(), 1001);
    EXPECT_EQ(blocks.Find(20), std::vector<uint64_t>{2});  // the blocks below it answer as before
}

}  // namespace
