// A node's versions are searched in the node order (node, order-by, id): every search, from every
// bound, finds the rows a sort of the table's rows puts there, and ++ goes on as the sort does, into
// the next node's rows, or ends at the node's last row after a search within its key. The layouts
// checked are those jobs leave: full jobs that give every node a version in node order, new nodes
// among them, a job whose versions straddle two transactions or sit beside rolled-back ones, an
// incremental's scattered versions, a job with an older backup time played later, several versions
// of one node in one job, deleted rows, nodes (folders made for a path) without a version. Each is
// asked outside a transaction, inside one while the walk writes its rows, inside one with rows just
// added still held back, and on a connection of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

// Adds a version of path (and its node, when new) born in image at backup time; returns its id.
uint64_t AddVersion(FSView& view, const std::string& path, uint32_t image, uint64_t time, std::string guid = {}) {
    return IdxTest::AddItem(view, path, false, image, time, std::move(guid));
}

using Row = std::tuple<uint64_t, uint64_t, uint64_t>;  // node, order-by, id

// Every row, sorted as the node order sorts them.
std::vector<Row> SortedRows(FSView& view) {
    VersionTable& versions = *view.GetVersionTable();
    auto cursor = versions.NewCursor();
    versions.Scan(*cursor);
    std::vector<Row> rows;
    for (; cursor->IsOK(); (*cursor)++) rows.emplace_back(cursor->GetNodeId(), cursor->GetOrderBy(), cursor->GetVersionId());
    EXPECT_EQ(cursor->GetErrorCode(), kCursorScanComplete);
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (int folder = 0; folder < 3; ++folder) {
        for (int file = 0; file < 5; ++file) paths.push_back("/d" + std::to_string(folder) + "/f" + std::to_string(file));
    }
    return paths;
}

void WriteJobs(OpenDatabase& db, FSView& view) {
    const std::vector<std::string> paths = Paths();
    {
        IndexTransaction job(db.common.GetStoreShared());
        ASSERT_TRUE(job.Begin().IsSuccess());
        for (const std::string& path : paths) AddVersion(view, path, 1, 100);
        ASSERT_TRUE(job.Commit().IsSuccess());
    }
    // Every node again, new ones among them, over two transactions, with rolled-back rows between.
    const size_t middle = paths.size() / 2;
    for (const auto& [begin, end] : {std::pair{size_t{0}, middle}, std::pair{middle, paths.size()}}) {
        IndexTransaction job(db.common.GetStoreShared());
        ASSERT_TRUE(job.Begin().IsSuccess());
        for (size_t i = begin; i < end; ++i) {
            AddVersion(view, paths[i], 2, 200);
            if (i % 4 == 1) AddVersion(view, paths[i] + "-new", 2, 200);
            if (i == 3) {
                IndexTransaction inner(db.common.GetStoreShared());
                ASSERT_TRUE(inner.Begin().IsSuccess());
                AddVersion(view, paths[i + 1], 2, 200);
                AddVersion(view, "/gone/f", 2, 200);
            }
        }
        ASSERT_TRUE(job.Commit().IsSuccess());
    }
    // An incremental: a version of every third node. Then a job with an older backup time, played
    // later, with three versions of one node (two at one time, told apart by id) and one of another.
    IndexTransaction job(db.common.GetStoreShared());
    ASSERT_TRUE(job.Begin().IsSuccess());
    for (size_t i = 0; i < paths.size(); i += 3) AddVersion(view, paths[i], 3, 300);
    for (const char tag : {'a', 'b'}) AddVersion(view, paths[4], 4, 150, std::string(16, tag));
    AddVersion(view, paths[4], 4, 120);
    AddVersion(view, paths[9], 4, 150);
    ASSERT_TRUE(job.Commit().IsSuccess());
    // Rows deleted: gaps in the first job's versions, and every version of one node.
    VersionTable& versions = *view.GetVersionTable();
    const uint32_t emptied = view.PathExists(paths[7]);
    ASSERT_NE(emptied, 0u);
    std::vector<uint64_t> doomed{2, 3, 11};
    for (const auto& [node, orderBy, id] : SortedRows(view)) {
        if (node == emptied) doomed.push_back(id);
    }
    for (uint64_t id : doomed) {
        VersionTableCursor* cursor = versions.SearchByVersionId(id, kCompareExact);
        if (cursor->IsOK()) {
            EXPECT_EQ(cursor->DeleteRecord(), 0) << id;
        }
    }
}

// How a walk goes: stepping its search's statement, or writing each row it meets (its size) so
// that every step seeks on from the row instead.
enum class Walk { kStepping, kWriting };

// The ids a walk from a search meets, at most `most` of them.
std::vector<uint64_t> Walked(VersionTable& versions, VersionTableCursor& cursor, Walk walk, size_t most) {
    std::vector<uint64_t> ids;
    for (; cursor.IsOK() && ids.size() < most; ++cursor) {
        ids.push_back(cursor.GetVersionId());
        if (walk == Walk::kWriting) {
            cursor.SetAppSize(cursor.GetAppSize() + 1);
            EXPECT_EQ(cursor.UpdateRecord(), 0);
        }
    }
    if (ids.size() < most) {
        EXPECT_EQ(cursor.GetErrorCode(), kCursorScanComplete) << versions.GetLastError().AsString();
    }
    return ids;
}

// The ids of the sorted rows that pass `keep`, ascending or descending, at most `most` of them.
template <class Keep>
std::vector<uint64_t> Expected(const std::vector<Row>& rows, bool descending, size_t most, Keep keep) {
    std::vector<uint64_t> ids;
    auto take = [&](const Row& row) {
        if (ids.size() < most && keep(row)) ids.push_back(std::get<2>(row));
    };
    if (descending) {
        std::for_each(rows.rbegin(), rows.rend(), take);
    } else {
        std::for_each(rows.begin(), rows.end(), take);
    }
    return ids;
}

// Every search of the node order, at every node (and one past the last) and every bound, walks as
// the sorted rows say; so do the scans of the whole order.
void ExpectSearchedAsSorted(FSView& view, Walk walk) {
    const std::vector<Row> rows = SortedRows(view);
    ASSERT_FALSE(rows.empty());
    VersionTable& versions = *view.GetVersionTable();
    std::set<uint64_t> bounds{0, UINT64_MAX};
    for (const auto& [node, orderBy, id] : rows) {
        for (const uint64_t bound : {orderBy - 1, orderBy, orderBy + 1}) bounds.insert(bound);
    }
    const uint64_t lastNode = std::get<0>(rows.back());
    // A walk on from a search reads this many rows: past the node's own, into its neighbours'.
    constexpr size_t kSteps = 6;
    auto cursor = versions.NewCursor();
    for (uint64_t node = 0; node <= lastNode + 1; ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        const KeyValue key(node);
        for (const uint64_t bound : bounds) {
            SCOPED_TRACE("bound " + std::to_string(bound));
            versions.Search(*cursor, VersionTable::kByNodeOrderBy, {key, KeyValue(bound)}, kCompareNextDown);
            EXPECT_EQ(Walked(versions, *cursor, walk, kSteps), Expected(rows, true, kSteps, [&](const Row& row) {
                          return std::tie(std::get<0>(row), std::get<1>(row)) <= std::tie(node, bound);
                      }));
            versions.Search(*cursor, VersionTable::kByNodeOrderBy, {key, KeyValue(bound)}, kCompareNextUp);
            EXPECT_EQ(Walked(versions, *cursor, walk, kSteps), Expected(rows, false, kSteps, [&](const Row& row) {
                          return std::tie(std::get<0>(row), std::get<1>(row)) >= std::tie(node, bound);
                      }));
        }
        // By node alone: from its oldest up, from its newest down, and within its own rows.
        versions.Search(*cursor, VersionTable::kByNodeOrderBy, {key}, kCompareNextUp);
        EXPECT_EQ(Walked(versions, *cursor, walk, kSteps),
                  Expected(rows, false, kSteps, [&](const Row& row) { return std::get<0>(row) >= node; }));
        versions.Search(*cursor, VersionTable::kByNodeOrderBy, {key}, kCompareNextDown);
        EXPECT_EQ(Walked(versions, *cursor, walk, kSteps),
                  Expected(rows, true, kSteps, [&](const Row& row) { return std::get<0>(row) <= node; }));
        for (const bool descending : {false, true}) {
            versions.SearchWithinKey(*cursor, VersionTable::kByNodeOrderBy, {key}, descending);
            EXPECT_EQ(Walked(versions, *cursor, walk, rows.size()),
                      Expected(rows, descending, rows.size(), [&](const Row& row) { return std::get<0>(row) == node; }))
                << (descending ? "newest first" : "oldest first");
        }
    }
    for (const int direction : {0, 1}) {
        versions.ScanOrder(*cursor, VersionTable::kByNodeOrderBy, direction);
        EXPECT_EQ(Walked(versions, *cursor, walk, rows.size() + 1),
                  Expected(rows, direction != 0, rows.size(), [](const Row&) { return true; }))
            << "scan, direction " << direction;
    }
}

TEST(NodeOrderTest, EverySearchOfANodesVersionsWalksAsTheSortedRows) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    WriteJobs(db, writer);
    ASSERT_FALSE(HasFailure());

    {
        SCOPED_TRACE("outside a transaction");
        ExpectSearchedAsSorted(writer, Walk::kStepping);
    }
    for (const Walk walk : {Walk::kStepping, Walk::kWriting}) {
        SCOPED_TRACE(walk == Walk::kWriting ? "in a transaction, writing between steps" : "in a transaction");
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        ExpectSearchedAsSorted(writer, walk);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    {
        SCOPED_TRACE("in a job's transaction, its rows held back");
        IndexTransaction job(db.common.GetStoreShared());
        ASSERT_TRUE(job.Begin().IsSuccess());
        const std::vector<std::string> paths = Paths();
        for (size_t i = 1; i < paths.size(); i += 4) AddVersion(writer, paths[i], 5, 500);
        AddVersion(writer, "/d9/late", 5, 500);
        ExpectSearchedAsSorted(writer, Walk::kStepping);
        ASSERT_TRUE(job.Commit().IsSuccess());
    }
    SCOPED_TRACE("on a connection of its own");
    IdxTest::OpenedView reader(dir.Path());
    ExpectSearchedAsSorted(reader.view, Walk::kStepping);
}

}  // namespace
