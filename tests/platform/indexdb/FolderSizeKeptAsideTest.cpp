// A folder's size rewritten after its row was added is kept in a small table beside the version
// table (tables made now), so that a commit's rewrite leaves the version rows, and their pages, as
// they were; a table made before keeps it in the row. Either way a size reads back as last written,
// from the writer's connection and from one of its own, through a rollback, a change of the row's
// flags and a deleted row whose id a later row takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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


void ExpectSize(const std::string& dir, FSView& writer, uint64_t id, uint64_t size) {
    IdxTest::OpenedView reader(dir);
    for (FSView* view : {&writer, &reader.view}) {
        VersionTableCursor* row = view->GetVersionTable()->SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        EXPECT_EQ(row->GetAppSize(), size);
    }
}

TEST(FolderSizeKeptAsideTest, ARewrittenSizeReadsAsWrittenInEitherLayout) {
    for (Layout layout : {kMadeNow, kMadeBefore}) {
        SCOPED_TRACE(layout == kMadeNow ? "a table made now" : "a table made before");
        TempDir dir;
        OpenDatabase db(dir.Path());
        if (layout == kMadeBefore) IdxTest::DropFolderSizesKeptAside(db, dir.Path());
        FSView& writer = *db.views[0];
        VersionTable& table = *writer.GetVersionTable();
        uint32_t image = 0;
        ASSERT_TRUE(db.common.GetOrCreateImage(IdxTest::kAgentJob, 1, 4, 100, "", image).IsSuccess());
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

}  // namespace
