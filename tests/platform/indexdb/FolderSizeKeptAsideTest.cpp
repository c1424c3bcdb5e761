// A folder's size rewritten after its row was added is kept in a small table beside the version
// table (tables made now), so that a commit's rewrite leaves the version rows, and their pages, as
// they were; a table made before keeps it in the row. Either way a size reads back as last written,
// from the writer's connection and from one of its own, through a rollback, a change of the row's
// flags and a deleted row whose id a later row takes. Rows rewritten together (as a commit writes
// every folder's size at once) read as written one by one would leave them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "indexdb/IndexStore.h"
#include "support/AgentVersions.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

enum Layout { kMadeNow, kMadeBefore };

using IdxTest::AddAgentVersionOf;
using IdxTest::SetVersionSize;

// Every version row as stored, in id order: what the version table's pages hold.
std::string StoredRows(IndexStore& store, VersionTable& table) {
    std::string rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_TRUE(store.Prepare("SELECT * FROM " + table.GetTableName() + " ORDER BY rowid", stmt).IsSuccess());
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            rows.append(bytes != nullptr ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            rows += '|';
        }
        rows += '\n';
    }
    sqlite3_reset(stmt);
    return rows;
}

int64_t SideRows(OpenDatabase& db) {
    return IdxTest::QueryValue(db, "SELECT count(*) FROM " + IdxTest::FolderSizesKeptAside(*db.views[0]));
}


// Each version's size (by id) reads as given, from the writer and from a connection of its own.
void ExpectSizes(const std::string& dir, FSView& writer, const std::map<uint64_t, uint64_t>& sizes) {
    IdxTest::OpenedView reader(dir);
    for (FSView* view : {&writer, &reader.view}) {
        for (const auto& [id, size] : sizes) {
            VersionTableCursor* row = view->GetVersionTable()->SearchByVersionId(id, kCompareExact);
            ASSERT_TRUE(row->IsOK()) << id;
            EXPECT_EQ(row->GetAppSize(), size) << id;
        }
    }
}

void ExpectSize(const std::string& dir, FSView& writer, uint64_t id, uint64_t size) {
    ExpectSizes(dir, writer, {{id, size}});
}

// An index whose version table is made in layout, with an image to add versions in.
struct IndexInLayout {
    explicit IndexInLayout(Layout layout) : db(dir.Path()) {
        if (layout == kMadeBefore) IdxTest::DropFolderSizesKeptAside(db, dir.Path());
        EXPECT_TRUE(db.common.GetOrCreateImage(IdxTest::kAgentJob, 1, 4, 100, "", image).IsSuccess());
    }
    TempDir dir;
    OpenDatabase db;
    uint32_t image = 0;
};

TEST(FolderSizeKeptAsideTest, ARewrittenSizeReadsAsWrittenInEitherLayout) {
    for (Layout layout : {kMadeNow, kMadeBefore}) {
        SCOPED_TRACE(layout == kMadeNow ? "a table made now" : "a table made before");
        IndexInLayout index(layout);
        TempDir& dir = index.dir;
        OpenDatabase& db = index.db;
        FSView& writer = *db.views[0];
        VersionTable& table = *writer.GetVersionTable();
        const uint32_t image = index.image;
        const uint64_t root = AddAgentVersionOf(writer, image, "/r", 0, VersionFlags::kFolder);
        const uint64_t folder = AddAgentVersionOf(writer, image, "/d", 0, VersionFlags::kFolder);
        const uint64_t file = AddAgentVersionOf(writer, image, "/d/f", 700, 0);
        const std::string rowsAdded = StoredRows(db.Store(), table);

        // What a commit writes: folders' sizes only, in the commit's unit.
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            SetVersionSize(table, root, 700);
            SetVersionSize(table, folder, 700);
            SetVersionSize(table, file, 900);
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        ExpectSize(dir.Path(), writer, root, 700);
        ExpectSize(dir.Path(), writer, folder, 700);
        ExpectSize(dir.Path(), writer, file, 900);
        if (layout == kMadeNow) {
            // The file's row changed; the folders' rows stayed as added.
            const std::string rowsNow = StoredRows(db.Store(), table);
            EXPECT_NE(rowsNow, rowsAdded);
            SetVersionSize(table, file, 700);
            EXPECT_EQ(StoredRows(db.Store(), table), rowsAdded);
            EXPECT_EQ(SideRows(db), 2);
        }

        // A rewrite rolled back leaves the size before it.
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            SetVersionSize(table, folder, 5000);
            EXPECT_EQ(table.SearchByVersionId(folder, kCompareExact)->GetAppSize(), 5000u);
        }
        ExpectSize(dir.Path(), writer, folder, 700);

        // A folder's row turned to a file's keeps its size in the row, and a size written after
        // reads as written, as does a size written beside another column of the row.
        VersionTableCursor* row = table.SearchByVersionId(folder, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetFlags(0);
        ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
        ExpectSize(dir.Path(), writer, folder, 700);
        SetVersionSize(table, folder, 800);
        ExpectSize(dir.Path(), writer, folder, 800);
        row = table.SearchByVersionId(root, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetAppSize(1500);
        row->SetMtime(row->GetMtime() + 1);
        ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
        ExpectSize(dir.Path(), writer, root, 1500);
        SetVersionSize(table, root, 1600);
        ExpectSize(dir.Path(), writer, root, 1600);

        // The highest row deleted: a folder added after takes its id, without its size.
        const uint64_t last = AddAgentVersionOf(writer, image, "/e", 0, VersionFlags::kFolder);
        SetVersionSize(table, last, 4242);
        row = table.SearchByVersionId(last, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        ASSERT_EQ(row->DeleteRecord(), 0);
        const uint64_t again = AddAgentVersionOf(writer, image, "/g", 0, VersionFlags::kFolder);
        ASSERT_EQ(again, last);
        ExpectSize(dir.Path(), writer, again, 0);
        if (layout == kMadeNow) {
            EXPECT_EQ(SideRows(db), 1);  // the root's alone
        }
    }
}

// The sizes a batch writes, in order: more folders than one statement writes, a file's size among
// them (its row is written then, the folders' before it first), a folder written twice (the later
// size stands) and a folder turned to a file in the same batch.
TEST(FolderSizeKeptAsideTest, RowsRewrittenTogetherReadAsWrittenOneByOne) {
    constexpr int kFolders = 300;
    for (Layout layout : {kMadeNow, kMadeBefore}) {
        SCOPED_TRACE(layout == kMadeNow ? "a table made now" : "a table made before");
        IndexInLayout index(layout);
        FSView& writer = *index.db.views[0];
        std::vector<uint64_t> folders;
        uint64_t file = 0;
        {
            IndexTransaction added(index.db.common.GetStoreShared());
            ASSERT_TRUE(added.Begin().IsSuccess());
            for (int i = 0; i < kFolders; ++i) {
                folders.push_back(
                    AddAgentVersionOf(writer, index.image, "/d" + std::to_string(i), 0, VersionFlags::kFolder));
            }
            file = AddAgentVersionOf(writer, index.image, "/d0/f", 700, 0);
            ASSERT_TRUE(added.Commit().IsSuccess());
        }

        struct Write {
            uint64_t id;
            uint64_t size;
            bool toFile;
        };
        std::vector<Write> writes;
        for (int i = 0; i < kFolders; ++i) writes.push_back({folders[i], 1000u + i, false});
        writes.insert(writes.begin() + 150, Write{file, 900, false});
        writes.push_back({folders[7], 77, false});
        writes.push_back({folders[9], 99, true});
        {
            IndexTransaction unit(index.db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            VersionTable& table = *writer.GetVersionTable();
            auto cursor = table.NewCursor();
            const auto load = [&](size_t i) {
                table.Search(*cursor, VersionTable::kById, {writes[i].id}, kCompareExact);
                ASSERT_TRUE(cursor->IsOK()) << writes[i].id;
                cursor->SetAppSize(writes[i].size);
                if (writes[i].toFile) cursor->SetFlags(0);
            };
            ASSERT_EQ(table.UpdateRecords(*cursor, writes.size(), load), 0) << table.GetLastError().AsString();
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        std::map<uint64_t, uint64_t> expected;
        for (const Write& write : writes) expected[write.id] = write.size;
        ExpectSizes(index.dir.Path(), writer, expected);
        if (layout == kMadeNow) {
            EXPECT_EQ(SideRows(index.db), kFolders - 1);  // not the folder turned to a file
        }
    }
}

}  // namespace
