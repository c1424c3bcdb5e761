// A sorted row batch hands its pairs over in key then row order, whatever order they were added
// in: 16-byte keys by their bytes, first to last, number keys and rows as signed integers. Each
// batch is checked against that order and against the pairs it was given (none lost, none made up).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "indexdb/SortedRowBatch.h"

namespace {

using I2::SortedRowBatch;

// A pair as the statement reads it: the key's bytes (a number key as its integer) and the row.
using Pair = std::tuple<std::array<unsigned char, 16>, int64_t, int64_t>;  // bytes, number, row

struct BatchCase {
    const char* name;
    size_t count;
    bool numbers;            // number keys, else 16-byte keys
    int64_t keyLow, keyHigh;  // number keys: drawn from [keyLow, keyHigh]; both 0: from every int64
    int varyingBytes;        // 16-byte keys: how many of their last bytes differ
    int64_t rowLow, rowHigh;  // rows: drawn from [rowLow, rowHigh]
};

// A value drawn from [low, high].
int64_t Draw(std::mt19937_64& random, int64_t low, int64_t high) {
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
    if (span == 0) return static_cast<int64_t>(random());  // the whole range
    return static_cast<int64_t>(static_cast<uint64_t>(low) + random() % span);
}

// The pairs a sorted batch hands over, in their order, as number keys or as 16-byte keys.
std::vector<Pair> Handed(const SortedRowBatch& batch, bool numbers) {
    std::vector<Pair> handed;
    for (const SortedRowBatch::Row& row : batch.GetRows()) {
        std::array<unsigned char, 16> bytes{};
        int64_t number = 0;
        if (numbers) {
            number = static_cast<int64_t>(row.high ^ (uint64_t{1} << 63));
        } else {
            for (int i = 0; i < 8; ++i) {
                bytes[i] = static_cast<unsigned char>(row.high >> (56 - 8 * i));
                bytes[8 + i] = static_cast<unsigned char>(row.low >> (56 - 8 * i));
            }
        }
        handed.push_back({bytes, number, row.row});
    }
    return handed;
}

TEST(SortedRowBatchTest, PairsComeInKeyThenRowOrder) {
    const std::vector<BatchCase> cases = {
        {"a few number keys", 50, true, -1000, 1000, 0, 1, 100},
        {"32-bit keys, rows close together", 20000, true, 0, (int64_t{1} << 32) - 1, 0, 1, 30000},
        {"keys shared now and then, rows of a large job", 20000, true, 0, (int64_t{1} << 20) - 1, 0, 1, 2000000},
        {"few distinct keys, negative ones among them", 20000, true, -5, 5, 0, 1, 30000},
        {"few distinct keys, negative rows", 20000, true, 0, 5, 0, -100, 100},
        {"keys and rows from every int64", 5000, true, 0, 0, 0, INT64_MIN, INT64_MAX},
        {"a few byte keys", 50, false, 0, 0, 16, 1, 100},
        {"byte keys differing in every byte", 20000, false, 0, 0, 16, 1, 30000},
        {"byte keys differing in their last two bytes", 20000, false, 0, 0, 2, 1, 30000},
    };
    std::mt19937_64 random(7);
    for (const BatchCase& test : cases) {
        SCOPED_TRACE(test.name);
        SortedRowBatch batch;
        std::vector<Pair> given;
        for (size_t i = 0; i < test.count; ++i) {
            const int64_t row = Draw(random, test.rowLow, test.rowHigh);
            if (test.numbers) {
                const bool anyKey = test.keyLow == 0 && test.keyHigh == 0;
                const int64_t key = anyKey ? Draw(random, INT64_MIN, INT64_MAX) : Draw(random, test.keyLow, test.keyHigh);
                batch.AddNumber(key, row);
                given.push_back({{}, key, row});
            } else {
                std::array<unsigned char, 16> key{};
                // Few values per byte: many keys share their first differing bytes.
                for (int at = 16 - test.varyingBytes; at < 16; ++at) key[at] = static_cast<unsigned char>(random() % 4);
                batch.Add(key.data(), row);
                given.push_back({key, 0, row});
            }
        }
        batch.Sort();

        const std::vector<Pair> handed = Handed(batch, test.numbers);
        EXPECT_TRUE(std::is_sorted(handed.begin(), handed.end()));
        std::sort(given.begin(), given.end());
        EXPECT_EQ(handed, given);
    }
}

// A batch added nearly in order is sorted by moving pairs back a few places; one further from its
// order than that allows is sorted whole. Either way every pair given comes out once, in order:
// pairs moved far (a run added at the start that belongs at the end), a reversed batch, keys
// shared by several rows added in any order, 16-byte keys whose halves tie.
TEST(SortedRowBatchTest, ABatchAddedNearlyInOrderComesInKeyThenRowOrder) {
    enum class Added { kInOrder, kSwappedNearby, kLastRunFirst, kReversed, kAtRandom };
    struct NearlyCase {
        const char* name;
        size_t count;
        Added added;
        int64_t keyHigh;  // number keys from [0, keyHigh]; 0: 16-byte keys, equal but for their last byte
    };
    const std::vector<NearlyCase> cases = {
        {"none", 0, Added::kInOrder, 1000},
        {"one", 1, Added::kInOrder, 1000},
        {"in order", 5000, Added::kInOrder, 1 << 30},
        {"neighbours swapped", 5000, Added::kSwappedNearby, 1 << 30},
        {"keys shared by rows, swapped", 5000, Added::kSwappedNearby, 100},
        {"a run from the end added first", 5000, Added::kLastRunFirst, 1 << 30},
        {"reversed", 5000, Added::kReversed, 1 << 30},
        {"at random", 5000, Added::kAtRandom, 1 << 30},
        {"byte keys swapped", 2000, Added::kSwappedNearby, 0},
    };
    std::mt19937_64 random(11);
    for (const NearlyCase& test : cases) {
        SCOPED_TRACE(test.name);
        const bool numbers = test.keyHigh != 0;
        std::vector<Pair> given;
        for (size_t i = 0; i < test.count; ++i) {
            std::array<unsigned char, 16> bytes{};
            bytes[15] = static_cast<unsigned char>(random());
            given.push_back({numbers ? std::array<unsigned char, 16>{} : bytes,
                             numbers ? Draw(random, 0, test.keyHigh) : 0, Draw(random, 1, 1000000)});
        }
        std::sort(given.begin(), given.end());
        std::vector<Pair> added = given;
        if (test.added == Added::kSwappedNearby) {
            for (size_t i = 0; i + 3 < added.size(); i += 2) std::swap(added[i], added[i + 1 + random() % 3]);
        } else if (test.added == Added::kLastRunFirst) {
            std::rotate(added.begin(), added.end() - 10, added.end());
        } else if (test.added == Added::kReversed) {
            std::reverse(added.begin(), added.end());
        } else if (test.added == Added::kAtRandom) {
            std::shuffle(added.begin(), added.end(), random);
        }
        SortedRowBatch batch;
        for (const auto& [bytes, number, row] : added) {
            if (numbers) {
                batch.AddNumber(number, row);
            } else {
                batch.Add(bytes.data(), row);
            }
        }
        batch.SortNearlyInOrder();

        EXPECT_EQ(Handed(batch, numbers), given);
    }
}

}  // namespace
