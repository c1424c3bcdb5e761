// Every row a table writes holds a value in every column, of the column's own kind: an integer in an
// integer column, text in a text column, bytes in a bytes column; never NULL. The writers leave
// bindings in place from one row to the next where a value repeats, and a table made today does not
// ask SQLite to refuse a NULL: a column a writer forgot to bind would read as NULL in SQL (a NULL
// is no match for "death != 0" or any key) while a cursor still reads it as 0. Each road a row is
// written by is checked on every table of the common, file-system and extent views: added one at
// a time, held back and written in batches (and the remainder in smaller statements), and updated.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "indexdb/ExtentView.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::QueryValue;
using IdxTest::TempDir;

// A table as the test writes it, whatever its cursor's type.
struct WrittenTable {
    CTreeTableBase* table;
    std::function<CTreeCursorBase*()> newRecord;
    std::function<int()> add;
    std::function<CTreeCursorBase*()> scan;
};

template <class CursorT>
WrittenTable Written(TypedTable<CursorT>& table) {
    return {&table, [&table] { return table.NewRecord(); }, [&table] { return table.AddRecord(); },
            [&table] { return table.Scan(); }};
}

// The column whose value is the row's number: it keeps apart the rows of every unique order.
int KeyColumn(const CTreeTableBase& table) { return table.GetDef().firstColumnIsRowId ? 1 : 0; }

// Row r's values: the key column r; other integers a value shared by many rows (repeated at a
// row's place, so a writer leaves it bound) or 0, or one of the row's own; texts of the row's own;
// bytes of the row's own or none.
void Fill(CTreeCursorBase& row, const CTreeTableBase& table, int64_t r) {
    const std::vector<ColumnDef>& columns = table.GetDef().columns;
    for (int c = KeyColumn(table); c < static_cast<int>(columns.size()); ++c) {
        switch (columns[c].type) {
        case ColumnType::kInteger:
            row.SetInt(c, c == KeyColumn(table) ? r : c % 2 == 1 ? r * c : r % 3 == 1 ? 0 : 7 * c);
            break;
        case ColumnType::kText:
            row.SetBytes(c, "t" + std::to_string(r));
            break;
        case ColumnType::kBlob:
            row.SetBytes(c, r % 2 == 1 ? std::string(16, static_cast<char>('a' + r % 26)) : std::string());
            break;
        }
    }
}

// Changes every column of a row but its key and texts (which unique orders may hold) to 0 or one
// value all the changed rows share.
void Change(CTreeCursorBase& row, const CTreeTableBase& table, int64_t r) {
    const std::vector<ColumnDef>& columns = table.GetDef().columns;
    for (int c = KeyColumn(table) + 1; c < static_cast<int>(columns.size()); ++c) {
        if (columns[c].type == ColumnType::kInteger) row.SetInt(c, r % 2 == 0 ? 0 : 5 * c);
        if (columns[c].type == ColumnType::kBlob) row.SetBytes(c, r % 2 == 0 ? std::string(16, 'z') : std::string());
    }
}

// How many rows of table hold in some column NULL or a value of another kind than the column's.
int64_t RowsWithAStrayValue(OpenDatabase& db, const CTreeTableBase& table) {
    const std::vector<ColumnDef>& columns = table.GetDef().columns;
    std::string condition;
    for (size_t c = table.GetDef().firstColumnIsRowId ? 1 : 0; c < columns.size(); ++c) {
        const char* kind = columns[c].type == ColumnType::kInteger ? "integer"
                           : columns[c].type == ColumnType::kText  ? "text"
                                                                   : "blob";
        condition += std::string(condition.empty() ? "" : " OR ") + "typeof(" + columns[c].name + ") != '" + kind + "'";
    }
    return QueryValue(db, "SELECT count(*) FROM " + table.GetTableName() + " WHERE " + condition);
}

struct WriteRoad {
    const char* name;
    int64_t rows;
    bool inTransaction;  // rows are held back by the tables that hold them, and written in batches
    bool updated;        // each row is changed after all are added
};

class StoredColumnValuesTest : public ::testing::TestWithParam<WriteRoad> {};

TEST_P(StoredColumnValuesTest, EveryColumnOfEveryRowHoldsAValueOfItsKind) {
    const WriteRoad& road = GetParam();
    TempDir dir;
    OpenDatabase db(dir.Path());
    ExtentView extents;
    extents.SetCommonView(&db.common);
    ASSERT_TRUE(extents.create(dir.Path() + "/E1/C2", DbViewProps(true, '/', false)).IsSuccess());
    FSView& view = *db.views[0];
    const std::vector<WrittenTable> tables = {
        Written(*db.common.GetImageTable()),  Written(*db.common.GetArchiveFileTable()),
        Written(*db.common.GetSITable()),     Written(*view.GetVersionTable()),
        Written(*view.GetNodeTable()),        Written(*view.GetDirectoryTable()),
        Written(*view.GetMetaDataTable()),    Written(*view.GetStubTable()),
        Written(*view.GetLocationTable()),    Written(*view.GetFSExtentTable()),
        Written(*extents.GetExtentTable()),   Written(*extents.GetMetaDataTable())};
    if (road.inTransaction) {
        ASSERT_TRUE(db.Store().Begin().IsSuccess());
    }
    for (const WrittenTable& written : tables) {
        SCOPED_TRACE(written.table->GetTableName());
        for (int64_t r = 1; r <= road.rows; ++r) {
            Fill(*written.newRecord(), *written.table, r);
            ASSERT_EQ(written.add(), kAddRecordAdded) << r << ": " << written.table->GetLastError().AsString();
        }
    }
    if (road.inTransaction) {
        ASSERT_TRUE(db.Store().Commit().IsSuccess());
    }
    for (const WrittenTable& written : tables) {
        SCOPED_TRACE(written.table->GetTableName());
        if (road.updated) {
            int64_t r = 0;
            for (CTreeCursorBase* row = written.scan(); row->IsOK(); ++*row) {
                Change(*row, *written.table, ++r);
                ASSERT_EQ(row->UpdateRecord(), 0) << r << ": " << written.table->GetLastError().AsString();
            }
            EXPECT_EQ(r, road.rows);
        }
        EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + written.table->GetTableName()), road.rows);
        EXPECT_EQ(RowsWithAStrayValue(db, *written.table), 0);
    }
}

// Rows held back keep their own bytes whether the row in their place in the batch before had bytes
// or none: a writer that leaves an empty value bound from one batch to the next must bind every
// other value anew. Each place of a batch sees values come and go (batches of 128 rows, bytes for
// two rows of three), and every row reads back as written, an empty value as bytes, not NULL.
TEST(StoredColumnValuesTest, HeldRowsKeepTheirBytesWhereTheRowBeforeHadNone) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    MetaDataTable& table = *db.views[0]->GetMetaDataTable();
    const int64_t rows = 3 * 128 + 5;
    auto valueOf = [](int64_t r) { return r % 3 == 0 ? std::string() : "m" + std::to_string(r); };
    ASSERT_TRUE(db.Store().Begin().IsSuccess());
    for (int64_t r = 1; r <= rows; ++r) {
        MetaDataTableCursor* row = table.NewRecord();
        row->SetVersionId(static_cast<uint64_t>(r));
        row->SetValue(valueOf(r));
        ASSERT_EQ(table.AddRecord(), kAddRecordAdded) << r << ": " << table.GetLastError().AsString();
    }
    ASSERT_TRUE(db.Store().Commit().IsSuccess());
    for (int64_t r = 1; r <= rows; ++r) {
        const MetaDataTableCursor* row = table.SearchByVersionId(static_cast<uint64_t>(r), kCompareExact);
        ASSERT_TRUE(row->IsOK()) << r;
        EXPECT_EQ(row->GetValue(), valueOf(r)) << r;
    }
    EXPECT_EQ(RowsWithAStrayValue(db, table), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, StoredColumnValuesTest,
    ::testing::Values(WriteRoad{"AddedOneAtATime", 7, false, false},
                      // Two whole batches and a remainder written by the smaller statements.
                      WriteRoad{"HeldAndWrittenInBatches", 2 * 128 + 47, true, false},
                      WriteRoad{"AddedThenUpdated", 7, false, true}),
    [](const ::testing::TestParamInfo<WriteRoad>& info) { return std::string(info.param.name); });

}  // namespace
