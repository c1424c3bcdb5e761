#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "indexdb/CTreeRowStore.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

// The rows of a result set, in table order, by lookups or by a full scan; ids without a row are
// passed over, and an unsorted set is still walked in table order.
TEST(VersionTableIteratorTest, WalksTheRowsOfTheSetInTableOrder) {
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 50, 300);
    const uint32_t afile = index.AddAfile(1, image);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(index.AddVersion("/f" + std::to_string(i), image, afile, 100));

    ResultSet unsorted;
    unsorted.markAsUnsorted(4);
    for (uint64_t id : {ids[4], uint64_t{999999}, ids[1], ids[3]}) unsorted.Add(id);
    ResultSet empty;
    for (bool full : {false, true}) {
        VersionTableIterator iterator;
        iterator.SetForceFullScan(full);
        std::vector<uint64_t> walked;
        for (VersionTableCursor* row = iterator.First(&unsorted, index.View().GetVersionTable()); row->IsOK();
             row = iterator.Next()) {
            walked.push_back(row->GetVersionId());
        }
        EXPECT_EQ(walked, (std::vector<uint64_t>{ids[1], ids[3], ids[4]})) << full;
        EXPECT_FALSE(iterator.Next()->IsOK());
        EXPECT_FALSE(iterator.First(&empty, index.View().GetVersionTable())->IsOK());
        EXPECT_EQ(iterator.First(nullptr, index.View().GetVersionTable()), nullptr);
    }
}

// Newest first is by descending backup time, then descending id, whether the rows are looked up or
// the table is scanned, inside a read snapshot (rows reached by stepping) or not; the set holds
// runs of neighbouring rows, rows far apart and an id without a row.
TEST(VersionTableIteratorTest, NewestFirstIsByBackupTimeThenIdEitherWay) {
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 50, 900);
    const uint32_t afile = index.AddAfile(1, image);
    std::vector<std::pair<uint64_t, uint64_t>> rows;  // (backup time, id) of the set's rows
    ResultSet set;
    for (int i = 0; i < 80; ++i) {
        const uint64_t time = 100 + static_cast<uint64_t>((i * 7) % 3) * 100;
        const uint64_t id = index.AddVersion("/f" + std::to_string(i), image, afile, time);
        if (i % 5 == 0 || (i > 30 && i != 62 && i != 75)) continue;
        rows.emplace_back(time, id);
        set.Add(id);
    }
    set.Add(999999);
    std::sort(rows.begin(), rows.end(), std::greater<>());
    std::vector<uint64_t> expected;
    for (const auto& row : rows) expected.push_back(row.second);

    for (bool snapshot : {false, true}) {
        std::optional<IndexReadSnapshot> held;
        if (snapshot) held.emplace(index.View().GetStoreShared());
        for (bool full : {false, true}) {
            VersionTableIterator iterator;
            iterator.SetForceFullScan(full);
            iterator.SetNewestFirst(true);
            std::vector<uint64_t> walked;
            for (VersionTableCursor* row = iterator.First(&set, index.View().GetVersionTable()); row->IsOK();
                 row = iterator.Next()) {
                walked.push_back(row->GetVersionId());
            }
            EXPECT_EQ(walked, expected) << "full scan " << full << ", snapshot " << snapshot;
            EXPECT_FALSE(iterator.Next()->IsOK());
        }
    }
}

// A set filled from the rows (each id with its order-by value) is walked newest first exactly as
// the same ids added one by one, also after a change that leaves some ids without their value: a
// plain id added, an intersection, a subtraction, a union into an empty set, a clear.
TEST(VersionTableIteratorTest, ASetFilledFromTheRowsWalksLikeTheSameIds) {
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 50, 900);
    const uint32_t afile = index.AddAfile(1, image);
    std::vector<std::pair<uint64_t, uint64_t>> rows;  // (id, backup time)
    for (int i = 0; i < 12; ++i) {
        const uint64_t time = 100 + static_cast<uint64_t>((i * 5) % 4) * 100;
        rows.emplace_back(index.AddVersion("/f" + std::to_string(i), image, afile, time), time);
    }
    const auto fromRows = [&rows](std::initializer_list<size_t> which) {
        ResultSet set;
        for (size_t i : which) set.AddVersion(rows[i].first, rows[i].second);
        return set;
    };
    const auto ids = [&rows](std::initializer_list<size_t> which) {
        ResultSet set;
        for (size_t i : which) set.Add(rows[i].first);
        return set;
    };
    struct Case {
        const char* name;
        std::function<ResultSet()> make;
        ResultSet same;  // the same ids, added one by one
    };
    const std::vector<Case> cases{
        {"as filled, a duplicate", [&] { return fromRows({0, 3, 5, 3, 7, 8, 11}); }, ids({0, 3, 5, 7, 8, 11})},
        {"a plain id added",
         [&] {
             ResultSet set = fromRows({1, 2, 9});
             set.Add(rows[6].first);
             return set;
         },
         ids({1, 2, 6, 9})},
        {"intersected",
         [&] {
             ResultSet set = fromRows({0, 1, 2, 3, 4});
             set.Intersect(ids({1, 3, 10}));
             return set;
         },
         ids({1, 3})},
        {"subtracted",
         [&] {
             ResultSet set = fromRows({0, 1, 2, 3, 4});
             set.Subtract(ids({0, 4}));
             return set;
         },
         ids({1, 2, 3})},
        {"united into an empty set",
         [&] {
             ResultSet set;
             set.Union(fromRows({4, 10, 2}));
             return set;
         },
         ids({2, 4, 10})},
        {"united into a filled set",
         [&] {
             ResultSet set = fromRows({5});
             set.Union(fromRows({4, 10}));
             set.Union(ids({11}));
             return set;
         },
         ids({4, 5, 10, 11})},
        {"cleared and filled again",
         [&] {
             ResultSet set = ids({0, 1});
             set.Clear();
             for (size_t i : {7, 6}) set.AddVersion(rows[i].first, rows[i].second);
             return set;
         },
         ids({6, 7})},
    };
    const auto walk = [&index](ResultSet& set) {
        VersionTableIterator iterator;
        iterator.SetNewestFirst(true);
        std::vector<uint64_t> walked;
        for (VersionTableCursor* row = iterator.First(&set, index.View().GetVersionTable()); row->IsOK();
             row = iterator.Next()) {
            walked.push_back(row->GetVersionId());
        }
        return walked;
    };
    for (const Case& c : cases) {
        ResultSet set = c.make();
        ResultSet same = c.same;
        const std::vector<uint64_t> expected = walk(same);
        EXPECT_EQ(walk(set), expected) << c.name;
        EXPECT_EQ(set.Ids(), same.Ids()) << c.name;
    }
}

// The children of /d: their rows, as the search of a folder's children keeps them, with the
// row of twice kept a second time and the row of left out not kept (0: none), in a store that
// keeps at most limit rows, each with the columns of columns (a bit per column; with the id, which
// picks the rows) and its order's.
CTreeRowStore KeepChildren(IdxTest::IndexFixture& index, uint64_t twice = 0, uint64_t leftOut = 0,
                           size_t limit = SIZE_MAX, uint64_t columns = ~uint64_t{0}) {
    VersionTable* table = index.View().GetVersionTable();
    const uint32_t folder = index.View().DirectoryExists("/d");
    EXPECT_NE(folder, 0u);
    CTreeRowStore rows;
    rows.SetLimit(limit);
    auto cursor = table->NewCursor();
    cursor->ReadOnlyColumnMask(columns);
    table->Search(*cursor, VersionTable::kByParent, {folder}, kCompareExact);
    for (; cursor->IsOK() && cursor->GetParentId() == folder; ++*cursor) {
        if (cursor->GetVersionId() == leftOut) continue;
        rows.Keep(*cursor);
        if (cursor->GetVersionId() == twice) rows.Keep(*cursor);
    }
    return rows;
}

// The files /d/f0 .. of one job, their backup times out of id order (so that newest first is a
// sort), with flags and kinds that vary. Their version ids, in id order.
std::vector<uint64_t> AddChildren(IdxTest::IndexFixture& index, int count) {
    const uint32_t image = index.AddJob(1, 0x2, 50, 900);
    const uint32_t afile = index.AddAfile(1, image);
    std::vector<uint64_t> ids;
    for (int i = 0; i < count; ++i) {
        const uint64_t time = 100 + static_cast<uint64_t>((i * 7) % 3) * 100;
        ids.push_back(index.AddVersion("/d/f" + std::to_string(i), image, afile, time,
                                       i % 4 == 0 ? VersionFlags::kFailed : 0, 0, {}, i % 5 == 0));
    }
    (void)index.AddVersion("/e/other", image, afile, 300);
    return ids;
}

// Every row a walk meets, whole: its row id and every column.
std::vector<std::string> Walk(IdxTest::IndexFixture& index, ResultSet& set, bool newestFirst,
                              const CTreeRowStore* kept) {
    VersionTableIterator iterator;
    iterator.SetNewestFirst(newestFirst);
    iterator.UseKeptRows(kept);
    std::vector<std::string> walked;
    for (VersionTableCursor* row = iterator.First(&set, index.View().GetVersionTable()); row->IsOK();
         row = iterator.Next()) {
        walked.push_back(std::to_string(row->GetRowId()) + " " + row->ToString());
    }
    EXPECT_FALSE(iterator.Next()->IsOK());
    return walked;
}

// Rows kept whole by the search that made the set are walked exactly as the lookups walk the same
// set, row for row and column for column, newest first or in table order. Rows that are not the
// set's exactly (the set lacks one, or holds an id none was kept for, or a row was kept twice in
// place of another) are passed over for the lookups.
TEST(VersionTableIteratorTest, KeptRowsAreWalkedAsTheLookupsWalkTheSet) {
    IdxTest::IndexFixture index;
    const std::vector<uint64_t> ids = AddChildren(index, 20);
    const auto setOf = [&ids](uint64_t without, uint64_t with) {
        ResultSet set;
        for (uint64_t id : ids) {
            if (id != without) set.Add(id);
        }
        if (with != 0) set.Add(with);
        return set;
    };
    struct Case {
        const char* name;
        ResultSet set;
        CTreeRowStore kept;
        size_t walked;  // rows the walk meets
    };
    const std::vector<Case> cases{
        {"the set's rows", setOf(0, 0), KeepChildren(index), 20},
        {"a row the set lacks", setOf(ids[3], 0), KeepChildren(index), 19},
        {"an id no row was kept for", setOf(0, 999999), KeepChildren(index), 20},
        {"a row kept twice, another not", setOf(0, 0), KeepChildren(index, ids[5], ids[6]), 20},
        {"nothing kept", setOf(0, 0), CTreeRowStore(), 20},
        {"more rows than the store keeps", setOf(0, 0), KeepChildren(index, 0, 0, 19), 20},
    };
    IndexReadSnapshot snapshot(index.View().GetStoreShared());
    for (const Case& c : cases) {
        for (const bool newestFirst : {true, false}) {
            ResultSet set = c.set;
            const std::vector<std::string> expected = Walk(index, set, newestFirst, nullptr);
            EXPECT_EQ(expected.size(), c.walked) << c.name;
            EXPECT_EQ(Walk(index, set, newestFirst, &c.kept), expected) << c.name << ", newest first " << newestFirst;
        }
    }
}

// A loaded row reads as the row the search put its cursor on, and ++ goes on from it in that
// search's order.
TEST(VersionTableIteratorTest, ALoadedRowReadsAndStepsAsTheSearchedOne) {
    IdxTest::IndexFixture index;
    const std::vector<uint64_t> ids = AddChildren(index, 4);
    const CTreeRowStore rows = KeepChildren(index);
    ASSERT_EQ(rows.Size(), 4u);
    // One row past the limit empties the store, and it keeps none of the rows after.
    EXPECT_TRUE(KeepChildren(index, 0, 0, 2).Empty());
    EXPECT_EQ(KeepChildren(index, 0, 0, 4).Size(), 4u);
    VersionTable* table = index.View().GetVersionTable();
    for (size_t row = 0; row < rows.Size(); ++row) {
        auto searched = table->NewCursor();
        table->Search(*searched, VersionTable::kById, {ids[row]}, kCompareExact);
        auto loaded = table->NewCursor();
        rows.Load(row, *loaded);
        ASSERT_TRUE(loaded->IsOK());
        EXPECT_EQ(loaded->ToString(), searched->ToString());
        EXPECT_EQ(loaded->GetRowId(), searched->GetRowId());
        ++*loaded;
        if (row + 1 < rows.Size()) {
            ASSERT_TRUE(loaded->IsOK());
            EXPECT_EQ(loaded->GetVersionId(), ids[row + 1]);
        } else {
            EXPECT_TRUE(!loaded->IsOK() || loaded->GetParentId() != searched->GetParentId());
        }
    }
}

// Each column of the cursor's row through its own getter, as a caller reads it.
std::vector<std::string> ColumnsOf(VersionTable& table, const VersionTableCursor& cursor) {
    std::vector<std::string> values;
    const std::vector<ColumnDef>& columns = table.GetDef().columns;
    for (size_t i = 0; i < columns.size(); ++i) {
        const int column = static_cast<int>(i);
        values.push_back(columns[i].type == ColumnType::kInteger ? std::to_string(cursor.GetInt(column))
                                                                 : cursor.GetBytes(column));
    }
    return values;
}

uint64_t Bits(std::initializer_list<int> columns) {
    uint64_t bits = 0;
    for (int column : columns) bits |= uint64_t{1} << column;
    return bits;
}

// Rows kept with some columns only read as the whole row to every caller: each getter of a column
// not kept gives the row's value, not a default or a value of a row loaded before; a walk of them
// meets what the lookups meet; and a change of a column not kept (one stored against another)
// writes the row as a change through a whole row would.
TEST(VersionTableIteratorTest, RowsKeptWithSomeColumnsReadWhole) {
    IdxTest::IndexFixture index;
    const std::vector<uint64_t> ids = AddChildren(index, 6);
    VersionTable& table = *index.View().GetVersionTable();
    struct Case {
        const char* name;
        uint64_t columns;
    };
    const std::vector<Case> cases{
        {"every column", ~uint64_t{0}},
        {"the id alone", Bits({VersionTableCursor::kId})},
        {"the id and the order-by value", Bits({VersionTableCursor::kId, VersionTableCursor::kOrderBy})},
        {"a walk's", Bits({VersionTableCursor::kId, VersionTableCursor::kNode, VersionTableCursor::kNameId,
                           VersionTableCursor::kFlags, VersionTableCursor::kOrderBy})},
        {"a size without the size on disk",
         Bits({VersionTableCursor::kId, VersionTableCursor::kAppSize, VersionTableCursor::kGuid})},
    };
    ResultSet set;
    for (uint64_t id : ids) set.Add(id);
    IndexReadSnapshot snapshot(index.View().GetStoreShared());
    for (const Case& c : cases) {
        const CTreeRowStore rows = KeepChildren(index, 0, 0, SIZE_MAX, c.columns);
        ASSERT_EQ(rows.Size(), ids.size()) << c.name;
        for (const bool newestFirst : {true, false}) {
            ResultSet walked = set;
            EXPECT_EQ(Walk(index, walked, newestFirst, &rows), Walk(index, walked, newestFirst, nullptr)) << c.name;
        }
        // One cursor loaded with each row in turn: nothing of the row before shows through.
        auto loaded = table.NewCursor();
        for (size_t row = 0; row < rows.Size(); ++row) {
            auto searched = table.NewCursor();
            table.Search(*searched, VersionTable::kById, {ids[row]}, kCompareExact);
            rows.Load(row, *loaded);
            ASSERT_TRUE(loaded->IsOK()) << c.name;
            EXPECT_EQ(ColumnsOf(table, *loaded), ColumnsOf(table, *searched)) << c.name << ", row " << row;
        }
    }
}

// One store may hold rows of several searches, each read with other columns (a row loaded from a
// store and kept again is one), and more of them than fit the store's first block: each row reads
// back, whole, as its own row, wherever it lies among the others; the columns each held are those
// its search read.
TEST(VersionTableIteratorTest, RowsOfSeveralSearchesKeptTogetherReadAsTheirOwn) {
    IdxTest::IndexFixture index;
    const std::vector<uint64_t> ids = AddChildren(index, 6);
    VersionTable& table = *index.View().GetVersionTable();
    const uint32_t folder = index.View().DirectoryExists("/d");
    const std::vector<uint64_t> masks{~uint64_t{0}, Bits({VersionTableCursor::kId}),
                                      Bits({VersionTableCursor::kId, VersionTableCursor::kGuid,
                                            VersionTableCursor::kMtime})};
    IndexReadSnapshot snapshot(index.View().GetStoreShared());
    CTreeRowStore rows;
    std::vector<std::pair<uint64_t, uint64_t>> kept;  // (version id, mask) of each row kept
    // Rounds enough for several blocks of rows kept whole.
    for (int round = 0; round < 60; ++round) {
        for (const uint64_t mask : masks) {
            auto cursor = table.NewCursor();
            cursor->ReadOnlyColumnMask(mask);
            table.Search(*cursor, VersionTable::kByParent, {folder}, kCompareExact);
            for (; cursor->IsOK() && cursor->GetParentId() == folder; ++*cursor) {
                rows.Keep(*cursor);
                kept.emplace_back(cursor->GetVersionId(), mask);
            }
        }
    }
    ASSERT_EQ(rows.Size(), kept.size());
    ASSERT_EQ(kept.size(), 60 * masks.size() * ids.size());
    auto loaded = table.NewCursor();
    for (size_t row = 0; row < rows.Size(); ++row) {
        const auto [id, mask] = kept[row];
        EXPECT_EQ(rows.Holds(row, VersionTableCursor::kMtime), (mask >> VersionTableCursor::kMtime & 1) != 0);
        EXPECT_EQ(static_cast<uint64_t>(rows.GetInt(row, VersionTableCursor::kId)), id) << "row " << row;
        auto searched = table.NewCursor();
        table.Search(*searched, VersionTable::kById, {id}, kCompareExact);
        rows.Load(row, *loaded);
        ASSERT_TRUE(loaded->IsOK());
        ASSERT_EQ(ColumnsOf(table, *loaded), ColumnsOf(table, *searched)) << "row " << row;
        if (rows.Holds(row, VersionTableCursor::kMtime)) {
            EXPECT_EQ(rows.GetInt(row, VersionTableCursor::kMtime), searched->GetMtime()) << "row " << row;
        }
    }
}

// A change of a column a kept row did not keep is written as it would be through the whole row:
// the modification time changes, and the change time stored against it keeps its value.
TEST(VersionTableIteratorTest, AColumnNotKeptIsChangedAsThroughTheWholeRow) {
    IdxTest::IndexFixture index;
    const std::vector<uint64_t> ids = AddChildren(index, 2);
    VersionTable& table = *index.View().GetVersionTable();
    IndexTransaction unit(index.View().GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    const CTreeRowStore rows = KeepChildren(index, 0, 0, SIZE_MAX, Bits({VersionTableCursor::kId}));
    ASSERT_EQ(rows.Size(), 2u);
    auto before = table.NewCursor();
    table.Search(*before, VersionTable::kById, {ids[0]}, kCompareExact);
    ASSERT_TRUE(before->IsOK());
    auto loaded = table.NewCursor();
    rows.Load(0, *loaded);
    loaded->SetMtime(before->GetMtime() + 1000);
    ASSERT_EQ(loaded->UpdateRecord(), 0);
    auto after = table.NewCursor();
    table.Search(*after, VersionTable::kById, {ids[0]}, kCompareExact);
    ASSERT_TRUE(after->IsOK());
    EXPECT_EQ(after->GetMtime(), before->GetMtime() + 1000);
    EXPECT_EQ(after->GetCtime(), before->GetCtime());
    EXPECT_EQ(after->GetAppSize(), before->GetAppSize());
    EXPECT_EQ(after->GetVersionGuid(), before->GetVersionGuid());
}

}  // namespace
}  // namespace I2
