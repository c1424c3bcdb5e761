#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "support/IndexDbFixture.h"
#include "support/IndexHome.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/ResultSet.h"
#include "indexdb/TVarlenSortCache.h"

namespace I2 {
namespace {

struct Entry {
    uint32_t group;
    std::string name;
    uint64_t value;
};

// Stores entries keyed (group, name ignoring case) and reads back the values.
std::vector<uint64_t> SortThrough(const std::vector<Entry>& entries, bool ascending, size_t memoryLimit,
                                  const std::string& dir, bool* spilled) {
    TVarlenSortCache cache;
    EXPECT_EQ(cache.Initialize(2, 8, "test/../cache", dir, ascending, true, nullptr), 0);
    cache.SetMemoryLimit(memoryLimit);
    for (const Entry& e : entries) {
        cache.PrepareKey();
        cache.AddFieldToKey(e.group);
        cache.AddFieldToKey_IgnoreCase(e.name, 8);
        EXPECT_TRUE(cache.FinishKey().IsSuccess());
        EXPECT_EQ(cache.StoreCurrentKeywithVal(e.value), 0);
    }
    EXPECT_EQ(cache.Close(false), 0);
    *spilled = cache.HasSpilled();
    std::vector<uint64_t> values;
    uint64_t value = 0;
    for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) values.push_back(value);
    EXPECT_EQ(values.size(), cache.GetNumRecords());
    return values;
}

// The values of entries in the order SortThrough reads them back: stable by (group, folded name);
// descending keeps store order among equals.
std::vector<uint64_t> ExpectedOrder(const std::vector<Entry>& entries, bool ascending) {
    auto fold = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto less = [&](const Entry& a, const Entry& b) {
        return std::make_pair(a.group, fold(a.name)) < std::make_pair(b.group, fold(b.name));
    };
    std::vector<Entry> sorted = entries;
    if (ascending) std::stable_sort(sorted.begin(), sorted.end(), less);
    else std::stable_sort(sorted.begin(), sorted.end(), [&](auto& a, auto& b) { return less(b, a); });
    std::vector<uint64_t> values;
    for (const Entry& e : sorted) values.push_back(e.value);
    return values;
}

TEST(SortCacheTest, OrderAndDuplicatesHoldOnBothSidesOfTheSpillBoundary) {
    IdxTest::TempDir dir;
    std::mt19937 random(7);
    std::vector<Entry> entries;
    const char* names[] = {"alpha", "Beta", "BETA", "gamma", "delta"};
    for (uint64_t i = 0; i < 600; ++i) {
        entries.push_back({static_cast<uint32_t>(random() % 4) * 70000u, names[random() % 5], i});
    }
    for (bool ascending : {true, false}) {
        const std::vector<uint64_t> expected = ExpectedOrder(entries, ascending);
        for (size_t limit : {1000u, 64u, 1u}) {
            bool spilled = false;
            EXPECT_EQ(SortThrough(entries, ascending, limit, dir.Path(), &spilled), expected)
                << "ascending " << ascending << " limit " << limit;
            EXPECT_EQ(spilled, limit < entries.size());
        }
    }
    // The spill files are gone with their caches, and their names stayed inside the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Many keys that share their first eight bytes (a group and the first letters of a name) and differ
// after them, some only by case or by length, some not at all: in memory or spilled, small or large,
// they read back in key order, equal keys in store order.
TEST(SortCacheTest, KeysSharingTheirFirstBytesOrderByTheirRest) {
    IdxTest::TempDir dir;
    std::mt19937 random(11);
    const char letters[] = {'a', 'A', 'b', 'Z', '~', '0'};
    for (const size_t count : {size_t{40}, size_t{700}}) {
        std::vector<Entry> entries;
        for (uint64_t i = 0; i < count; ++i) {
            std::string name = random() % 2 != 0 ? "Case" : "cASe";
            for (uint64_t tail = random() % 5; tail > 0; --tail) name += letters[random() % 6];
            entries.push_back({static_cast<uint32_t>(random() % 2), name, i});
        }
        for (bool ascending : {true, false}) {
            for (size_t limit : {size_t{1000}, size_t{1}}) {
                bool spilled = false;
                EXPECT_EQ(SortThrough(entries, ascending, limit, dir.Path(), &spilled),
                          ExpectedOrder(entries, ascending))
                    << count << " keys, ascending " << ascending << " limit " << limit;
            }
        }
    }
}

// Records stored after a Close are sorted in among the others at the next Close, in memory and
// spilled: the records read back as one sort of all of them would, in both directions, equal keys in
// store order whichever side of the first Close they were stored on.
TEST(SortCacheTest, RecordsStoredAfterACloseAreSortedInAtTheNext) {
    IdxTest::TempDir dir;
    std::mt19937 random(13);
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < 600; ++i) {
        entries.push_back({static_cast<uint32_t>(random() % 3), "n" + std::to_string(random() % 200), i});
    }
    for (bool ascending : {true, false}) {
        for (size_t limit : {size_t{1000}, size_t{64}}) {
            TVarlenSortCache cache;
            ASSERT_EQ(cache.Initialize(2, 8, "again", dir.Path(), ascending, true, nullptr), 0);
            cache.SetMemoryLimit(limit);
            for (size_t i = 0; i < entries.size(); ++i) {
                cache.PrepareKey();
                cache.AddFieldToKey(entries[i].group);
                cache.AddFieldToKey_IgnoreCase(entries[i].name, 8);
                ASSERT_TRUE(cache.FinishKey().IsSuccess());
                ASSERT_EQ(cache.StoreCurrentKeywithVal(entries[i].value), 0);
                if (i == 199) {
                    ASSERT_EQ(cache.Close(false), 0);
                }
            }
            ASSERT_EQ(cache.Close(false), 0);
            std::vector<uint64_t> values;
            uint64_t value = 0;
            for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) {
                values.push_back(value);
            }
            EXPECT_EQ(values, ExpectedOrder(entries, ascending)) << "ascending " << ascending << " limit " << limit;
        }
    }
}

// A sort closed for its first places reads back in them exactly what a whole sort puts there, and
// a set filled from it and handed the order of the rest reads as the whole sort: its first places
// as they are, every later place once a read needs it, whichever the direction, with keys tied or
// sharing their first bytes, in memory or spilled (which closes whole), small or large.
TEST(SortCacheTest, ASortClosedForItsFirstPlacesReadsThemAsAWholeSortAndOrdersTheRestForItsSet) {
    IdxTest::TempDir dir;
    std::mt19937 random(17);
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < 900; ++i) {
        std::string name = random() % 2 != 0 ? "SharedHead" : "sharedhead";
        name += std::to_string(random() % 150);
        entries.push_back({static_cast<uint32_t>(random() % 2), name, i});
    }
    const struct {
        size_t count;
        uint64_t places;
        size_t limit;
        bool laterOrder;  // whether the close leaves places for the set to order
    } cases[] = {
        {900, 100, 1000, true},  {900, 1, 1000, true},     {900, 0, 1000, true},  {900, 300, 1000, false},
        {900, 100, 64, false},   {900, 900, 1000, false},  {3, 1, 1000, false},   {40, 10, 1000, true},
    };
    for (const auto& c : cases) {
        const std::vector<Entry> some(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(c.count));
        for (bool ascending : {true, false}) {
            const std::string what = std::to_string(c.count) + " records, first " + std::to_string(c.places) +
                                     ", limit " + std::to_string(c.limit) + ", ascending " +
                                     std::to_string(ascending);
            const std::vector<uint64_t> expected = ExpectedOrder(some, ascending);
            TVarlenSortCache cache;
            ASSERT_EQ(cache.Initialize(2, 8, "first", dir.Path(), ascending, true, nullptr), 0);
            cache.SetMemoryLimit(c.limit);
            for (const Entry& e : some) {
                cache.PrepareKey();
                cache.AddFieldToKey(e.group);
                cache.AddFieldToKey_IgnoreCase(e.name, 40);
                ASSERT_TRUE(cache.FinishKey().IsSuccess());
                ASSERT_EQ(cache.StoreCurrentKeywithVal(e.value), 0);
            }
            ASSERT_EQ(cache.CloseFirst(c.places), 0);
            const uint64_t ordered = cache.GetOrderedPlaces();
            EXPECT_EQ(ordered < c.count, c.laterOrder) << what;
            ASSERT_GE(ordered, std::min<uint64_t>(c.places, c.count)) << what;
            ResultSet set;
            set.markAsUnsorted(c.count);
            uint64_t value = 0;
            for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) set.Add(value);
            ASSERT_EQ(set.Size(), c.count) << what;
            const std::span<const uint64_t> first = set.Places(0, ordered);
            EXPECT_EQ(std::vector<uint64_t>(first.begin(), first.end()),
                      std::vector<uint64_t>(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(ordered)))
                << what;
            std::unique_ptr<ResultSet::LaterOrder> later = cache.TakeLaterOrder();
            EXPECT_EQ(later != nullptr, c.laterOrder) << what;
            if (later != nullptr) {
                EXPECT_EQ(cache.GetNumRecords(), 0u) << what;
            }
            set.OrderLater(ordered, std::move(later));
            EXPECT_EQ(set.Ids(), expected) << what;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// The room a finished sort leaves is taken by the next one, on the same cache or another: the next
// sort reads back its own records only, in its own order, however many the last one held.
TEST(SortCacheTest, ASortInTheRoomOfAnEarlierOneReadsBackItsOwnRecordsOnly) {
    IdxTest::TempDir dir;
    auto sortNames = [&](TVarlenSortCache& cache, uint64_t count, uint64_t firstValue, bool ascending) {
        EXPECT_EQ(cache.Initialize(1, 8, "room", dir.Path(), ascending, true, nullptr), 0);
        cache.Reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            cache.PrepareKey();
            // Names out of store order, so that the order read back shows the sort's.
            cache.AddFieldToKey_IgnoreCase("n" + std::to_string((i * 7919) % count + 100000), 16);
            EXPECT_TRUE(cache.FinishKey().IsSuccess());
            EXPECT_EQ(cache.StoreCurrentKeywithVal(firstValue + (i * 7919) % count), 0);
        }
        EXPECT_EQ(cache.Close(false), 0);
        std::vector<uint64_t> values;
        uint64_t value = 0;
        for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) values.push_back(value);
        return values;
    };
    auto expected = [](uint64_t count, uint64_t firstValue, bool ascending) {
        std::vector<uint64_t> values;
        for (uint64_t i = 0; i < count; ++i) values.push_back(firstValue + (ascending ? i : count - 1 - i));
        return values;
    };
    const struct {
        uint64_t count;
        uint64_t firstValue;
        bool ascending;
        bool sameCache;  // else a new cache, the earlier one gone
    } sorts[] = {
        {5000, 0, true, false}, {300, 1000000, true, false}, {5000, 2000000, false, true},
        {40, 3000000, true, true}, {6000, 4000000, false, false},
    };
    auto cache = std::make_unique<TVarlenSortCache>();
    for (const auto& sort : sorts) {
        if (!sort.sameCache) cache = std::make_unique<TVarlenSortCache>();
        EXPECT_EQ(sortNames(*cache, sort.count, sort.firstValue, sort.ascending),
                  expected(sort.count, sort.firstValue, sort.ascending))
            << sort.count << " from " << sort.firstValue;
    }
}

TEST(SortCacheTest, KeyWithMorePartsThanInitialisedFailsToFinish) {
    TVarlenSortCache cache;
    ASSERT_EQ(cache.Initialize(2, 8, "c", "", true, true, nullptr), 0);
    cache.PrepareKey();
    for (uint64_t part : {5u, 6u, 7u}) cache.AddFieldToKey(part);
    KeskError err = cache.FinishKey();
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Failed to finish key");
    EXPECT_NE(cache.StoreCurrentKeywithVal(uint64_t{1}), 0);
    EXPECT_EQ(cache.GetNumRecords(), 0u);
}

// A key is stored as built, finished or not (its parts need not reach the count the cache was
// initialised with); one of more parts than that is refused, finished or not.
TEST(SortCacheTest, KeysAreStoredWithoutFinishingButNeverWithTooManyParts) {
    TVarlenSortCache cache;
    ASSERT_EQ(cache.Initialize(2, 8, "c", "", true, true, nullptr), 0);
    cache.PrepareKey();
    cache.AddFieldToKey(uint32_t{7});
    cache.AddFieldToKey(uint32_t{1});
    EXPECT_EQ(cache.StoreCurrentKeywithVal(uint64_t{71}), 0);
    cache.AddFieldToKey(uint32_t{3});  // one part of two, no PrepareKey: a new key after a store
    EXPECT_EQ(cache.StoreCurrentKeywithVal(uint64_t{3}), 0);
    for (uint32_t part : {5u, 6u, 7u}) cache.AddFieldToKey(part);
    EXPECT_NE(cache.StoreCurrentKeywithVal(uint64_t{567}), 0);
    cache.PrepareKey();
    cache.AddFieldToKey(uint32_t{7});
    EXPECT_EQ(cache.StoreCurrentKeywithVal(uint64_t{7}), 0);
    ASSERT_EQ(cache.Close(false), 0);
    std::vector<uint64_t> values;
    uint64_t value = 0;
    for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) values.push_back(value);
    EXPECT_EQ(values, (std::vector<uint64_t>{3, 7, 71}));
}

// A sort told to work in a relative directory spills below the index home's temporary directory,
// never into the process's working directory; an absolute directory is taken as given.
TEST(SortCacheTest, ARelativeDirectoryLiesUnderTheIndexHomesTemporaryDirectory) {
    IdxTest::IndexHome home("sort-cache-dirs");
    std::string temp;
    ASSERT_TRUE(I2::IndexDirManager::Instance()->GetIndexTempDir("", 1, temp, false).IsSuccess());
    IdxTest::TempDir elsewhere;
    struct Case {
        std::string dir;
        std::string spillDir;
    };
    const std::vector<Case> cases = {
        {"temp", temp + "/temp"}, {"", temp}, {elsewhere.Path(), elsewhere.Path()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::error_code ec;
        std::filesystem::remove_all(c.spillDir, ec);
        ASSERT_FALSE(std::filesystem::exists("temp"));
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(1, 8, "spilled", c.dir, true, true, nullptr), 0);
        cache.SetMemoryLimit(1);
        for (uint64_t i = 0; i < 3; ++i) {
            cache.PrepareKey();
            cache.AddFieldToKey(i);
            ASSERT_EQ(cache.StoreCurrentKeywithVal(i), 0);
        }
        ASSERT_TRUE(cache.HasSpilled());
        size_t spillFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(c.spillDir)) {
            spillFiles += entry.path().filename().string().rfind("spilled_", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(spillFiles, 1u);
        EXPECT_FALSE(std::filesystem::exists("temp"));
    }
}

// A key that failed to finish, or was begun and never stored, leaves nothing in the key prepared
// after it: the stored keys read back whole and alone, with their values, in memory and spilled.
TEST(SortCacheTest, AKeyNeverStoredLeavesNothingInTheNext) {
    IdxTest::TempDir dir;
    for (const size_t limit : {size_t{1000}, size_t{1}}) {
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(2, 8, "c", dir.Path(), true, true, nullptr), 0);
        cache.SetMemoryLimit(limit);
        const auto store = [&cache](const std::string& text, uint64_t value) {
            cache.PrepareKey();
            cache.AddFieldToKey_IgnoreCase(text, static_cast<uint16_t>(text.size()));
            ASSERT_TRUE(cache.FinishKey().IsSuccess());
            ASSERT_EQ(cache.StoreCurrentKeywithVal(value), 0);
        };
        store("B", 1);
        cache.PrepareKey();
        cache.AddFieldToKey_IgnoreCase("a long text begun and dropped", 29);
        cache.PrepareKey();
        for (uint64_t part : {5u, 6u, 7u}) cache.AddFieldToKey(part);
        EXPECT_TRUE(cache.FinishKey().IsError());
        EXPECT_NE(cache.StoreCurrentKeywithVal(uint64_t{9}), 0);
        store("c", 2);
        ASSERT_EQ(cache.Close(false), 0);
        std::vector<std::pair<std::string, uint64_t>> read;
        std::string key;
        std::string value;
        for (int rc = cache.FirstPair(key, value); rc == 0; rc = cache.NextPair(key, value)) {
            uint64_t number = 0;
            std::memcpy(&number, value.data(), sizeof(number));
            read.emplace_back(key, number);
        }
        const std::vector<std::pair<std::string, uint64_t>> expected = {{std::string("b\0\0", 3), 1},
                                                                        {std::string("c\0\0", 3), 2}};
        EXPECT_EQ(read, expected) << "limit " << limit;
    }
}

// Keys compare part by part: a folded text before every longer text it begins, whatever follows
// either, and a key missing its last parts before every key it begins.
TEST(SortCacheTest, TextsAndShortKeysCompareAsPrefixes) {
    struct Row {
        std::vector<std::string> texts;
        uint64_t value;
    };
    const std::vector<Row> rows = {
        {{"/AB", "c"}, 1}, {{"/a", "zz"}, 2}, {{"/a"}, 3}, {{}, 4}, {{"/a", "Z"}, 5}, {{std::string("/a\0b", 4)}, 6},
    };
    for (bool ascending : {true, false}) {
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(2, 8, "c", "", ascending, true, nullptr), 0);
        for (const Row& row : rows) {
            cache.PrepareKey();
            for (const std::string& text : row.texts) {
                cache.AddFieldToKey_IgnoreCase(text, static_cast<uint16_t>(text.size()));
            }
            ASSERT_TRUE(cache.FinishKey().IsSuccess());
            ASSERT_EQ(cache.StoreCurrentKeywithVal(row.value), 0);
        }
        ASSERT_EQ(cache.Close(false), 0);
        std::vector<uint64_t> values;
        uint64_t value = 0;
        for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) values.push_back(value);
        std::vector<uint64_t> expected = {4, 3, 5, 2, 6, 1};
        if (!ascending) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(values, expected) << "ascending " << ascending;
    }
}

// Folding lowers the letters A-Z alone: other bytes, those of multi-byte characters among them,
// keep their value and compare as unsigned bytes, and names equal once folded keep store order.
// A name read through a view of a longer text is that view's bytes only.
TEST(SortCacheTest, FoldedTextsCompareAsTheirLowerCaseBytes) {
    const std::string backing = "Zeta\xC3\x89t\xC3\xA9" "abcXYZ";
    const std::vector<std::pair<std::string_view, uint64_t>> stored = {
        {std::string_view(backing).substr(0, 4), 1},     // "Zeta"
        {std::string_view(backing).substr(4, 5), 2},     // "\xC3\x89t\xC3\xA9": upper-case E acute, t, e acute
        {"\xC3\xA9t\xC3\xA9", 3},                          // lower-case e acute, t, e acute
        {"zeta", 4},
        {"[x]", 5},                                       // '[' lies between 'Z' and 'a'
        {std::string_view(backing).substr(9, 3), 6},     // "abc", before "XYZ"
        {"ABC", 7},
        {"\x7F", 8},
    };
    for (const bool ascending : {true, false}) {
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(1, 8, "c", "", ascending, true, nullptr), 0);
        for (const auto& [text, value] : stored) {
            cache.PrepareKey();
            cache.AddFieldToKey_IgnoreCase(text, static_cast<uint16_t>(text.size()));
            ASSERT_TRUE(cache.FinishKey().IsSuccess());
            ASSERT_EQ(cache.StoreCurrentKeywithVal(value), 0);
        }
        ASSERT_EQ(cache.Close(false), 0);
        std::vector<uint64_t> values;
        uint64_t value = 0;
        for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) values.push_back(value);
        // Ties keep store order in both directions.
        const std::vector<uint64_t> expected =
            ascending ? std::vector<uint64_t>{5, 6, 7, 1, 4, 8, 2, 3} : std::vector<uint64_t>{3, 2, 8, 1, 4, 6, 7, 5};
        EXPECT_EQ(values, expected) << "ascending " << ascending;
    }
}

// A reader that orders names without building keys compares them as their keys compare: the same
// texts sorted through the cache and by CompareIgnoreCase come out alike, zero bytes, prefixes,
// case, bytes above 0x7F and a text longer than a part's width (cut to its length modulo 65536)
// among them.
TEST(SortCacheTest, TextsCompareIgnoringCaseAsTheirKeysDo) {
    const std::string longText = "b" + std::string(65536, 'z') + "a";  // its key holds "bz"
    const std::vector<std::string> texts = {
        "a",  std::string("a\0", 2), std::string("A\0c", 3), std::string("a\0b", 3), "ab", "", "_", "[", "\xFF",
        "AB", "b",  "bz",  longText, "by", "\x80", std::string("\0", 1), "Zed", "zeta",
        // Long common prefixes, compared a word at a time until a byte differs: case differing
        // inside and past the first word, a difference only in the last word, a word-long prefix.
        "x86_64-linux-gnu-gcc", "x86_64-linux-gnu-g++", "X86_64-LINUX-GNU-GCC-12", "abcdefghijZ", "ABCDEFGHIJa",
        "abcdefgh", "abcdefghi", "ABCDEFGH_",
    };
    TVarlenSortCache cache;
    ASSERT_EQ(cache.Initialize(1, 8, "c", "", true, true, nullptr), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        cache.PrepareKey();
        cache.AddFieldToKey_IgnoreCase(texts[i], static_cast<uint16_t>(texts[i].size()));
        ASSERT_TRUE(cache.FinishKey().IsSuccess());
        ASSERT_EQ(cache.StoreCurrentKeywithVal(uint64_t{i}), 0);
    }
    ASSERT_EQ(cache.Close(false), 0);
    std::vector<uint64_t> throughKeys;
    uint64_t value = 0;
    for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) throughKeys.push_back(value);
    std::vector<uint64_t> compared(texts.size());
    for (size_t i = 0; i < compared.size(); ++i) compared[i] = i;
    std::stable_sort(compared.begin(), compared.end(), [&](uint64_t a, uint64_t b) {
        return TVarlenSortCache::CompareIgnoreCase(texts[a], texts[b]) < 0;
    });
    EXPECT_EQ(compared, throughKeys);
    EXPECT_EQ(TVarlenSortCache::CompareIgnoreCase("Zed", "zed"), 0);
    EXPECT_EQ(TVarlenSortCache::CompareIgnoreCase("_", "a"), -1);
    EXPECT_EQ(TVarlenSortCache::CompareIgnoreCase(longText, "bz"), 0);
    EXPECT_EQ(TVarlenSortCache::CompareIgnoreCase("abcdefghijZ", "ABCDEFGHIJz"), 0);
    EXPECT_EQ(TVarlenSortCache::CompareIgnoreCase("abcdefghijZ", "abcdefghija"), 1);  // 'Z' < 'a' unfolded
    EXPECT_EQ(TVarlenSortCache::CompareIgnoreCase("abcdefgh", "ABCDEFGHi"), -1);
}

// The prefix key orders two names as CompareIgnoreCase does wherever the keys differ: over every
// pair of texts of up to ten bytes from an alphabet of a zero byte, both cases of the first and
// last letters, the bytes just outside both ranges of letters ('@', '[', '`', '{'), '_' and bytes
// above 0x7F (two of them capitals but for their high bit), so that prefixes, padding, case and
// the ninth byte on all meet; and a text cut to its length modulo 65536.
TEST(SortCacheTest, PrefixKeysOrderAsTheirTextsWhereTheyDiffer) {
    const std::string alphabet("\0aAzZ_@[`{\x80\xC1\xDA\xFF", 14);
    std::vector<std::string> texts = {"", "abcdefgh", "ABCDEFGHa", "abcdefghZ", std::string("abcdefgh\0", 9), "b" + std::string(65536, 'z') + "a"};
    uint32_t seed = 12345;
    for (int i = 0; i < 400; ++i) {
        std::string text;
        seed = seed * 1103515245u + 12345u;
        const size_t length = (seed >> 16) % 11;
        for (size_t j = 0; j < length; ++j) {
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % alphabet.size()];
        }
        texts.push_back(text);
    }
    size_t decided = 0;
    for (const std::string& a : texts) {
        for (const std::string& b : texts) {
            const uint64_t keyA = TVarlenSortCache::IgnoreCasePrefixKey(a);
            const uint64_t keyB = TVarlenSortCache::IgnoreCasePrefixKey(b);
            if (keyA == keyB) continue;
            ++decided;
            ASSERT_EQ(keyA < keyB ? -1 : 1, TVarlenSortCache::CompareIgnoreCase(a, b))
                << testing::PrintToString(a) << " against " << testing::PrintToString(b);
        }
    }
    EXPECT_GT(decided, texts.size() * texts.size() / 2);
    EXPECT_EQ(TVarlenSortCache::IgnoreCasePrefixKey("ABCDEFGHa"), TVarlenSortCache::IgnoreCasePrefixKey("abcdefghZ"));
    EXPECT_EQ(TVarlenSortCache::IgnoreCasePrefixKey("b" + std::string(65536, 'z') + "a"),
              TVarlenSortCache::IgnoreCasePrefixKey("bz"));
}

// A text part has the width it is given: a longer text is cut to it (and then ties with what it
// was cut to, keeping store order), a shorter one padded with zero bytes, which sort first.
TEST(SortCacheTest, TextPartsAreCutOrPaddedToTheirWidth) {
    const std::vector<std::pair<std::string, uint64_t>> stored = {{"abcdef", 1}, {"abcd", 2}, {"ab", 3}, {"ABCD", 4}};
    const struct {
        bool folded;
        bool ascending;
        std::vector<uint64_t> expected;
    } cases[] = {
        {false, true, {4, 3, 1, 2}},
        {false, false, {1, 2, 3, 4}},
        {true, true, {3, 1, 2, 4}},
        {true, false, {1, 2, 4, 3}},
    };
    for (const auto& c : cases) {
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(1, 8, "c", "", c.ascending, true, nullptr), 0);
        for (const auto& [text, value] : stored) {
            cache.PrepareKey();
            if (c.folded) {
                cache.AddFieldToKey_IgnoreCase(text, 4);
            } else {
                cache.AddFieldToKey(text, 4);
            }
            ASSERT_TRUE(cache.FinishKey().IsSuccess());
            ASSERT_EQ(cache.StoreCurrentKeywithVal(value), 0);
        }
        ASSERT_EQ(cache.Close(false), 0);
        std::vector<uint64_t> values;
        uint64_t value = 0;
        for (int rc = cache.GetFirstVal(0, 0, value); rc == 0; rc = cache.GetNextVal(0, value)) values.push_back(value);
        EXPECT_EQ(values, c.expected) << "folded " << c.folded << " ascending " << c.ascending;
    }
}

TEST(ResultSetTest, OrderedSetOperationsAndPaging) {
    ResultSet a;
    for (uint64_t id : {9u, 3u, 7u, 3u, 1u}) a.Add(id);
    EXPECT_EQ(a.Ids(), (std::vector<uint64_t>{1, 3, 7, 9}));
    ResultSet b;
    for (uint64_t id : {3u, 9u, 11u}) b.Add(id);
    ResultSet both = a;
    both.Intersect(b);
    EXPECT_EQ(both.Ids(), (std::vector<uint64_t>{3, 9}));
    ResultSet either = a;
    either.Union(b);
    EXPECT_EQ(either.Size(), 5u);
    a.Subtract(b);
    EXPECT_EQ(a.Ids(), (std::vector<uint64_t>{1, 7}));
    auto it = either.begin();
    it.skip(3);
    EXPECT_EQ(*it, 9u);
    it.skip(100);
    EXPECT_TRUE(it == either.end());
    EXPECT_EQ(*either.rbegin(), 11u);

    ResultSet sorted;
    sorted.markAsUnsorted(3);
    for (uint64_t id : {5u, 2u, 8u}) sorted.Add(id);
    EXPECT_EQ(sorted.Ids(), (std::vector<uint64_t>{5, 2, 8}));
    EXPECT_TRUE(sorted.IsPresent(2));
}

// Versions added together make the set adding them one by one makes: the same ids in the same
// order, and the order-by values while every id came with one.
// Sets of like sizes are intersected and subtracted by one pass over both lists, a set against a
// far larger one by a search per id: both give what the sorted lists' own operations give, a
// compacted other and ids added twice included.
TEST(ResultSetTest, IntersectAndSubtractKeepWhatTheSortedListsGive) {
    const auto every = [](uint64_t step, uint64_t count, uint64_t from) {
        std::vector<uint64_t> ids;
        for (uint64_t i = 0; i < count; ++i) ids.push_back(from + i * step);
        return ids;
    };
    struct Case {
        const char* what;
        std::vector<uint64_t> mine;
        std::vector<uint64_t> others;
    };
    const Case cases[] = {
        {"like sizes", every(3, 1000, 1), every(5, 1000, 1)},
        {"other far larger", every(7, 20, 100), every(1, 50000, 50)},
        {"other far smaller", every(1, 50000, 50), every(7, 20, 100)},
        {"other a run covering the set", every(2, 3000, 10), every(1, 4000, 0)},
        {"disjoint", every(2, 500, 0), every(2, 500, 1)},
        {"other empty", every(4, 100, 3), {}},
    };
    for (const Case& c : cases) {
        for (const bool compacted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (compacted ? ", other compacted" : ""));
            ResultSet other;
            for (uint64_t id : c.others) other.Add(id);
            if (compacted) other.Compact();
            std::vector<uint64_t> both;
            std::vector<uint64_t> apart;
            std::set_intersection(c.mine.begin(), c.mine.end(), c.others.begin(), c.others.end(),
                                  std::back_inserter(both));
            std::set_difference(c.mine.begin(), c.mine.end(), c.others.begin(), c.others.end(),
                                std::back_inserter(apart));
            ResultSet intersected;
            ResultSet subtracted;
            for (uint64_t id : c.mine) {
                intersected.Add(id);
                subtracted.Add(id);
                if (id % 11 == 0) intersected.Add(id);  // twice: a set holds an id once
            }
            intersected.Intersect(other);
            subtracted.Subtract(other);
            EXPECT_EQ(intersected.Ids(), both);
            EXPECT_EQ(subtracted.Ids(), apart);
        }
    }
}

TEST(ResultSetTest, VersionsAddedTogetherEqualThemAddedOneByOne) {
    using Versions = std::vector<std::pair<uint64_t, uint64_t>>;
    Versions many;
    for (uint64_t i = 0; i < 3000; ++i) many.emplace_back((i * 7919) % 3000 + 1, 50000 - i);
    const struct {
        const char* what;
        std::vector<uint64_t> before;  // ids added first with Add, which drops the order-by values
        Versions earlier;              // then versions added one by one
        Versions added;
    } cases[] = {
        {"into an empty set", {}, {}, many},
        {"after versions, with duplicates and ids out of order", {}, {{7, 1}, {3, 2}}, {{3, 9}, {2, 8}, {7, 1}}},
        {"after plain ids", {4, 1}, {}, {{2, 5}, {4, 6}}},
        {"nothing", {}, {{5, 5}}, {}},
    };
    for (const auto& c : cases) {
        ResultSet one;
        ResultSet together;
        for (uint64_t id : c.before) {
            one.Add(id);
            together.Add(id);
        }
        for (const auto& [id, orderBy] : c.earlier) {
            one.AddVersion(id, orderBy);
            together.AddVersion(id, orderBy);
        }
        for (const auto& [id, orderBy] : c.added) one.AddVersion(id, orderBy);
        together.AddVersions(c.added);
        EXPECT_EQ(together.Ids(), one.Ids()) << c.what;
        Versions togetherOrderBy;
        Versions oneOrderBy;
        ASSERT_EQ(together.OrderByOfIds(togetherOrderBy), one.OrderByOfIds(oneOrderBy)) << c.what;
        EXPECT_EQ(togetherOrderBy, oneOrderBy) << c.what;
    }
}

// Each id keeps the order-by value it came with however the set orders its ids, and through a
// copy into an empty set; an id that came with two values gives none, so that a walk reads its row.
TEST(ResultSetTest, OrderByValuesStayWithTheirIdsWhenTheSetIsOrdered) {
    using Versions = std::vector<std::pair<uint64_t, uint64_t>>;  // (id, order-by) added; (order-by, id) read
    Versions ascending;
    Versions ascendingRead;
    for (uint64_t id = 100; id < 1100; ++id) {
        ascending.emplace_back(id, id < 600 ? 7 : 9);
        ascendingRead.emplace_back(id < 600 ? 7 : 9, id);
    }
    const struct {
        const char* what;
        Versions added;
        bool known;
        Versions expected;  // (order-by, id), sorted
    } cases[] = {
        {"ids out of order, values of their own", {{7, 1}, {3, 2}, {9, 1}, {1, 5}}, true, {{1, 7}, {1, 9}, {2, 3}, {5, 1}}},
        {"a duplicate with its one value", {{5, 4}, {2, 3}, {5, 4}}, true, {{3, 2}, {4, 5}}},
        {"a duplicate with two values", {{5, 4}, {2, 3}, {5, 6}}, false, {}},
        {"ascending ids in two runs of one value", ascending, true, ascendingRead},
        {"nothing", {}, true, {}},
    };
    for (const auto& c : cases) {
        Versions expected = c.expected;
        std::sort(expected.begin(), expected.end());
        ResultSet set;
        for (const auto& [id, orderBy] : c.added) set.AddVersion(id, orderBy);
        std::vector<uint64_t> ids;
        for (const auto& [id, orderBy] : c.added) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        EXPECT_EQ(set.Ids(), ids) << c.what;
        ResultSet copy;
        copy.Union(set);
        for (const ResultSet* read : {&set, &copy}) {
            Versions rows{{1, 1}};
            ASSERT_EQ(read->OrderByOfIds(rows), c.known) << c.what;
            if (!c.known) continue;
            std::sort(rows.begin(), rows.end());
            EXPECT_EQ(rows, expected) << c.what;
        }
    }
}

// A compacted set answers every read as the same set not compacted, before and after a change, and
// so does its copy; a set whose ids are scattered, or few, reads the same whether or not it compacts.
TEST(ResultSetTest, ACompactedSetReadsAsTheSetItWas) {
    const auto ids = [](std::vector<std::pair<uint64_t, uint64_t>> runs) {  // (first, count)
        std::vector<uint64_t> all;
        for (const auto& [first, count] : runs) {
            for (uint64_t i = 0; i < count; ++i) all.push_back(first + i);
        }
        return all;
    };
    std::vector<uint64_t> scattered;
    for (uint64_t id = 1; id < 4000; id += 2) scattered.push_back(id);
    const struct {
        const char* what;
        std::vector<uint64_t> ids;  // added in this order, each with order-by id / 1000
    } cases[] = {
        {"one run", ids({{1000, 2000}})},
        {"runs added out of order", ids({{70000, 600}, {5000, 900}, {(uint64_t{1} << 40) + 3, 700}})},
        {"scattered ids", scattered},
        {"a few ids", ids({{10, 20}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResultSet plain;
        ResultSet compacted;
        for (uint64_t id : c.ids) {
            plain.AddVersion(id, id / 1000);
            compacted.AddVersion(id, id / 1000);
        }
        // Each read on the set compacted afresh: the first read that lays the ids out again is
        // each of them in turn.
        const auto expectSame = [&plain](ResultSet& set) {
            set.Compact();
            EXPECT_EQ(set.Empty(), plain.Empty());
            set.Compact();
            ASSERT_EQ(set.Size(), plain.Size());
            const uint64_t first = *plain.begin();
            const uint64_t last = *plain.rbegin();
            for (uint64_t id : {first, last, first + 1, last + 1, first - 1}) {
                set.Compact();
                EXPECT_EQ(set.IsPresent(id), plain.IsPresent(id)) << id;
            }
            set.Compact();
            EXPECT_EQ(*set.rbegin(), last);
            set.Compact();
            const std::span<const uint64_t> places = set.Places(plain.Size() - 5, 10);
            const std::span<const uint64_t> plainPlaces = plain.Places(plain.Size() - 5, 10);
            EXPECT_EQ(std::vector<uint64_t>(places.begin(), places.end()),
                      std::vector<uint64_t>(plainPlaces.begin(), plainPlaces.end()));
            set.Compact();
            std::vector<std::pair<uint64_t, uint64_t>> rows;
            std::vector<std::pair<uint64_t, uint64_t>> plainRows;
            ASSERT_EQ(set.OrderByOfIds(rows), plain.OrderByOfIds(plainRows));
            EXPECT_EQ(rows, plainRows);
            set.Compact();
            EXPECT_EQ(set.Ids(), plain.Ids());
        };
        {
            SCOPED_TRACE("as compacted");
            expectSame(compacted);
        }
        {
            SCOPED_TRACE("a copy of the compacted set");
            compacted.Compact();
            ResultSet copy(compacted);
            expectSame(copy);
        }
        {
            SCOPED_TRACE("the compacted set added to an empty one");
            compacted.Compact();
            ResultSet added;
            added.Union(compacted);
            expectSame(added);
        }
        compacted.Compact();
        plain.AddVersion(3, 0);
        compacted.AddVersion(3, 0);
        {
            SCOPED_TRACE("after an id added");
            expectSame(compacted);
        }
        compacted.Compact();
        plain.Add(c.ids.back() + 1);
        compacted.Add(c.ids.back() + 1);
        {
            SCOPED_TRACE("after a plain id added");
            expectSame(compacted);
        }
        compacted.Compact();
        compacted.Clear();
        EXPECT_TRUE(compacted.Empty());
        EXPECT_EQ(compacted.Size(), 0u);
    }
}

// Writes a fixed order of the later places, and counts its calls.
class FixedLaterOrder : public ResultSet::LaterOrder {
public:
    FixedLaterOrder(std::vector<uint64_t> rest, int* calls) : m_rest(std::move(rest)), m_calls(calls) {}
    void Finish(std::span<uint64_t> rest) override {
        ++*m_calls;
        ASSERT_EQ(rest.size(), m_rest.size());
        std::copy(m_rest.begin(), m_rest.end(), rest.begin());
    }

private:
    std::vector<uint64_t> m_rest;
    int* m_calls;
};

// A set whose places after the first two are put in order later: its size and its first places read
// without the later order; every read that reaches past them, a copy and every change see the
// whole order, which is put in place once.
TEST(ResultSetTest, PlacesLeftForALaterOrderAreOrderedOnceAtTheFirstReadOrChangeThatNeedsThem) {
    using Ids = std::vector<uint64_t>;
    const Ids whole = {40, 10, 30, 20, 50};
    const struct {
        const char* what;
        std::function<Ids(ResultSet&)> read;
        Ids expected;
    } cases[] = {
        {"ids", [](ResultSet& set) { return set.Ids(); }, whole},
        {"iteration",
         [](ResultSet& set) {
             Ids ids;
             for (auto at = set.begin(); at != set.end(); ++at) ids.push_back(*at);
             return ids;
         },
         whole},
        {"places reaching past the ordered",
         [](ResultSet& set) {
             const auto places = set.Places(1, 2);
             return Ids(places.begin(), places.end());
         },
         {10, 30}},
        {"backwards", [](ResultSet& set) { return Ids{*set.rbegin()}; }, {50}},
        {"a copy", [](ResultSet& set) { return ResultSet(set).Ids(); }, whole},
        {"an add", [](ResultSet& set) { set.Add(60); return set.Ids(); }, {40, 10, 30, 20, 50, 60}},
        {"a subtraction",
         [](ResultSet& set) {
             ResultSet other;
             other.Add(30);
             set.Subtract(other);
             return set.Ids();
         },
         {40, 10, 20, 50}},
    };
    for (const auto& c : cases) {
        ResultSet set;
        set.markAsUnsorted(whole.size());
        for (uint64_t id : {40u, 10u, 50u, 20u, 30u}) set.Add(id);
        int calls = 0;
        set.OrderLater(2, std::make_unique<FixedLaterOrder>(Ids{30, 20, 50}, &calls));
        EXPECT_EQ(set.Size(), whole.size()) << c.what;
        const auto first = set.Places(0, 2);
        EXPECT_EQ(Ids(first.begin(), first.end()), (Ids{40, 10})) << c.what;
        EXPECT_EQ(calls, 0) << c.what;
        EXPECT_EQ(c.read(set), c.expected) << c.what;
        EXPECT_EQ(calls, 1) << c.what;
    }
    // A cleared set drops its later order unused.
    ResultSet cleared;
    cleared.markAsUnsorted(3);
    for (uint64_t id : {3u, 1u, 2u}) cleared.Add(id);
    int calls = 0;
    cleared.OrderLater(1, std::make_unique<FixedLaterOrder>(Ids{2, 1}, &calls));
    cleared.Clear();
    cleared.Add(9);
    EXPECT_EQ(cleared.Ids(), (Ids{9}));
    EXPECT_EQ(calls, 0);
}

TEST(NVersionFilterTest, AdmitsAtMostNPerNode) {
    NVersionFilter one(10, 1);
    EXPECT_TRUE(one.AddVersion(4));
    EXPECT_FALSE(one.AddVersion(4));
    EXPECT_TRUE(one.AddVersion(50));  // beyond the initial node count
    EXPECT_FALSE(one.CanAddVersion(50));
    NVersionFilter none(10, 0);
    EXPECT_FALSE(none.AddVersion(1));
    NVersionFilter all(10, NVersionFilter::kAllVersions);
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(all.AddVersion(1));
}

// Nodes far apart, next to each other across large id gaps, and past the count given: each has
// its own places, whatever the limit, and a copy goes on from the places its original had taken.
TEST(NVersionFilterTest, EachNodeHasItsOwnPlacesAcrossTheWholeIdRange) {
    const uint32_t nodes[] = {0, 1, 7, 8, 32767, 32768, 32769, 65535, 65536, 9999999, 10000000, 4000000000u};
    for (const uint32_t limit : {1u, 2u, 3u}) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit);
        NVersionFilter filter(10000000, limit);
        for (uint32_t place = 0; place < limit; ++place) {
            for (const uint32_t node : nodes) EXPECT_TRUE(filter.AddVersion(node)) << node;
        }
        for (const uint32_t node : nodes) EXPECT_FALSE(filter.CanAddVersion(node)) << node;
        // Neighbours of the full nodes, never added, still have every place.
        for (const uint32_t node : {2u, 6u, 9u, 32766u, 65534u, 65537u, 9999998u, 3999999999u}) {
            EXPECT_TRUE(filter.CanAddVersion(node)) << node;
        }
        NVersionFilter copy = filter;
        EXPECT_FALSE(copy.AddVersion(32768));
        EXPECT_TRUE(copy.AddVersion(2));
        EXPECT_TRUE(filter.CanAddVersion(2));  // the original keeps its own places
        filter.Initialize(10, limit);
        EXPECT_TRUE(filter.AddVersion(9999999));  // a new walk starts empty
    }
}

}  // namespace
}  // namespace I2
