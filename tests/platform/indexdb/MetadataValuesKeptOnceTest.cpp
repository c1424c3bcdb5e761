// A version's metadata reads back as written whether its table keeps each distinct value once and
// refers to it (tables made now) or keeps every value in its row (tables made before): values
// repeated, back after others, empty, long, more than the table keeps learnt, across logs, across
// jobs (the file opened anew), and after logs rolled back whole or in part and played again, whose
// value rows are gone and whose ids other values take. A table made now keeps each distinct value
// once; one made before goes on keeping values in its rows. Rows copied (a copy into an image, rows
// carried into a file made now) read as their originals.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::QueryValue;
using IdxTest::TempDir;

enum Layout { kMadeNow, kMadeBefore };

// The view's metadata table in layout: one made before keeps values under "value" and has no
// table of values. REQUIRES: the table is empty.
void UseLayout(OpenDatabase& db, const std::string& dir, Layout layout) {
    if (layout == kMadeNow) return;
    const std::string table = db.views[0]->GetMetaDataTable()->GetTableName();
    IdxTest::ReshapeFirstView(db, dir,
                              "ALTER TABLE " + table + " RENAME COLUMN " + MetaDataTable::kSharedValueColumn +
                                  " TO value; DROP TABLE " + SharedValues::TableOf(table) + ";");
}

bool HasValuesTable(OpenDatabase& db) {
    const std::string values = SharedValues::TableOf(db.views[0]->GetMetaDataTable()->GetTableName());
    return QueryValue(db, "SELECT count(*) FROM sqlite_master WHERE name = '" + values + "'") == 1;
}

// How a log ends: committed; rolled back whole; or committed after a unit inside it, holding all
// its values, was rolled back (a failed item).
enum Ending { kCommitted, kRolledBack, kUnitRolledBack };

struct Log {
    std::vector<std::string> values;  // one version each, in id order; "" for an empty value
    Ending ending = kCommitted;
    bool newJobAfter = false;  // the file is closed and opened again after the log
};

struct Case {
    const char* name;
    std::vector<Log> logs;
};

std::string Long(char c, size_t size) { return std::string(size, c); }

// More distinct values than the table keeps learnt (about 1 MiB), then the first of them again.
std::vector<std::string> ManyLongValues() {
    std::vector<std::string> values;
    for (int i = 0; i < 300; ++i) values.push_back(std::to_string(i) + Long('m', 4000));
    values.push_back(values[0]);
    values.push_back(values[1]);
    return values;
}

void AddValues(MetaDataTable& table, uint64_t& nextId, const std::vector<std::string>& values,
               std::map<uint64_t, std::string>& written) {
    for (const std::string& value : values) {
        MetaDataTableCursor* row = table.NewRecord();
        row->SetVersionId(nextId);
        row->SetValue(value);
        ASSERT_EQ(table.AddRecord(), kAddRecordAdded) << table.GetLastError().AsString();
        written[nextId++] = value;
    }
}

void ExpectValues(MetaDataTable& table, const std::map<uint64_t, std::string>& expected) {
    for (const auto& [id, value] : expected) {
        SCOPED_TRACE(id);
        const MetaDataTableCursor* row = table.SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        EXPECT_EQ(row->GetValue(), value);
        EXPECT_TRUE(row->IsOK()) << table.GetLastError().AsString();
    }
}

TEST(MetadataValuesKeptOnceTest, EachVersionReadsTheValueItWasWrittenWith) {
    const std::string big = Long('L', 5000);
    const Case cases[] = {
        {"repeated", {{{"a", "a", "a", "a", "a"}}}},
        {"back after another", {{{"a", "b", "a", "b", "c", "a"}}}},
        {"empty between", {{{"a", "", "a", "", ""}}}},
        {"long, not kept learnt", {{{big, "a", big, "a", big}}}},
        {"more than kept learnt", {{ManyLongValues()}}},
        {"across logs", {{{"a", "b"}}, {{"b", "a", "c"}}, {{"c", "a"}}}},
        {"across jobs", {{{"a", "b"}, kCommitted, true}, {{"b", "c", "a"}, kCommitted, true}, {{"c", "d"}}}},
        // The values of a log rolled back are gone, their ids given to the next new values: a
        // value met again must be written anew, not referred to by its old id.
        {"log rolled back, then played again",
         {{{"a"}}, {{"x", "y", "x"}, kRolledBack}, {{"z", "w", "x", "y", "a"}}}},
        {"unit rolled back inside a log", {{{"a"}}, {{"x", "y"}, kUnitRolledBack}, {{"z", "x", "y", "a"}}}},
        {"log rolled back across jobs", {{{"a"}, kCommitted, true}, {{"x"}, kRolledBack, true}, {{"z", "x"}}}},
    };
    for (const Case& c : cases) {
        for (Layout layout : {kMadeNow, kMadeBefore}) {
            SCOPED_TRACE(std::string(c.name) + (layout == kMadeNow ? ", a table made now" : ", a table made before"));
            TempDir dir;
            std::optional<OpenDatabase> db(std::in_place, dir.Path());
            UseLayout(*db, dir.Path(), layout);
            std::map<uint64_t, std::string> written;
            uint64_t nextId = 1;
            for (const Log& log : c.logs) {
                MetaDataTable& table = *db->views[0]->GetMetaDataTable();
                const uint64_t firstId = nextId;
                std::map<uint64_t, std::string> added;
                {
                    IndexTransaction unit(db->common.GetStoreShared());
                    ASSERT_TRUE(unit.Begin().IsSuccess());
                    if (log.ending == kUnitRolledBack) {
                        IndexTransaction inner(db->common.GetStoreShared());
                        ASSERT_TRUE(inner.Begin().IsSuccess());
                        AddValues(table, nextId, log.values, added);
                        ExpectValues(table, added);
                    } else {
                        AddValues(table, nextId, log.values, added);
                        ExpectValues(table, added);
                        if (log.ending == kCommitted) {
                            ASSERT_TRUE(unit.Commit().IsSuccess());
                        }
                    }
                    if (log.ending == kUnitRolledBack) {
                        ASSERT_TRUE(unit.Commit().IsSuccess());
                    }
                }
                if (log.ending == kCommitted) {
                    written.insert(added.begin(), added.end());
                } else {
                    nextId = firstId;  // played again, its versions take the same ids
                }
                if (log.newJobAfter) db.emplace(dir.Path());
            }
            ExpectValues(*db->views[0]->GetMetaDataTable(), written);
            IdxTest::OpenedView reader(dir.Path());
            ExpectValues(*reader.view.GetMetaDataTable(), written);

            const std::string table = db->views[0]->GetMetaDataTable()->GetTableName();
            std::set<std::string> distinct;
            int64_t bytes = 0;
            for (const auto& [id, value] : written) {
                if (!value.empty()) distinct.insert(value);
                bytes += static_cast<int64_t>(value.size());
            }
            ASSERT_EQ(HasValuesTable(*db), layout == kMadeNow);
            if (layout == kMadeNow) {
                // Each distinct value once, and each row a short reference to it.
                EXPECT_EQ(QueryValue(*db, "SELECT count(*) FROM " + SharedValues::TableOf(table)),
                          static_cast<int64_t>(distinct.size()));
                EXPECT_LE(QueryValue(*db, "SELECT max(length(" + std::string(MetaDataTable::kSharedValueColumn) +
                                              ")) FROM " + table),
                          2);
            } else {
                EXPECT_EQ(QueryValue(*db, "SELECT total(length(value)) FROM " + table), bytes);
            }
        }
    }
}

// A reference that names no value row (a damaged file) fails the read: an empty value must not pass
// for the version's metadata.
TEST(MetadataValuesKeptOnceTest, AReferenceToNoValueRowFailsTheRead) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    MetaDataTable& table = *db.views[0]->GetMetaDataTable();
    uint64_t nextId = 1;
    std::map<uint64_t, std::string> written;
    AddValues(table, nextId, {"a"}, written);
    ASSERT_TRUE(db.Store().Execute("DELETE FROM " + SharedValues::TableOf(table.GetTableName())).IsSuccess());
    IdxTest::OpenedView reader(dir.Path());
    const MetaDataTableCursor* row = reader.view.GetMetaDataTable()->SearchByVersionId(1, kCompareExact);
    ASSERT_TRUE(row->IsOK());
    EXPECT_EQ(row->GetValue(), "");
    EXPECT_FALSE(row->IsOK());
    EXPECT_EQ(reader.view.GetMetaDataTable()->GetLastError().GetErrNo(), 1001);
    std::string value;
    EXPECT_TRUE(reader.view.GetMetaDataVal(1, value).IsError());
}

// A value whose row cannot be written (SQLite refuses it) stays in the metadata row itself, which
// reads back as written, as do the rows written before and after with shared values.
TEST(MetadataValuesKeptOnceTest, AValueRowThatCannotBeWrittenLeavesTheValueInItsRow) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    MetaDataTable& table = *db.views[0]->GetMetaDataTable();
    const std::string values = SharedValues::TableOf(table.GetTableName());
    uint64_t nextId = 1;
    std::map<uint64_t, std::string> written;
    ASSERT_TRUE(db.Store().Begin().IsSuccess());
    AddValues(table, nextId, {"a"}, written);
    IdxTest::RefuseRowsOf(db, values);
    AddValues(table, nextId, {"b", "a", "b"}, written);
    ASSERT_TRUE(db.Store().Execute("DROP TRIGGER temp.refuse").IsSuccess());
    AddValues(table, nextId, {"c", "b"}, written);
    ASSERT_TRUE(db.Store().Commit().IsSuccess());
    ExpectValues(table, written);
    IdxTest::OpenedView reader(dir.Path());
    ExpectValues(*reader.view.GetMetaDataTable(), written);
    // "b" twice in its row; "a", "c" and the last "b" once each in the values table.
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table.GetTableName() + " WHERE length(" +
                                 MetaDataTable::kSharedValueColumn + ") = 2"),
              2);
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + values), 3);
}

// Rows copied read as their originals: a copy of live versions into an image, in either layout,
// and every row carried from a file of either layout into a file made now (as a compaction
// carries them), which then keeps each distinct value once.
TEST(MetadataValuesKeptOnceTest, CopiedRowsReadAsTheirOriginals) {
    const std::vector<std::string> values = {"a", "b", "a", "", Long('L', 5000), "a"};
    for (Layout layout : {kMadeNow, kMadeBefore}) {
        SCOPED_TRACE(layout == kMadeNow ? "from a table made now" : "from a table made before");
        TempDir dir;
        OpenDatabase db(dir.Path());
        UseLayout(db, dir.Path(), layout);
        FSView& view = *db.views[0];
        std::map<std::string, std::string> valueOfPath;
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string path = "/f" + std::to_string(i);
            const uint64_t version = IdxTest::AddItem(view, path, false, 1, 100);
            MetaDataTableCursor* row = view.GetMetaDataTable()->NewRecord();
            row->SetVersionId(version);
            row->SetValue(values[i]);
            ASSERT_EQ(view.GetMetaDataTable()->AddRecord(), kAddRecordAdded);
            valueOfPath[path] = values[i];
        }
        uint32_t copied = 0;
        ASSERT_TRUE(view.CopySelectedChildren({1}, 3, false, nullptr, &copied).IsSuccess());
        ASSERT_EQ(copied, values.size());
        for (const auto& [path, value] : valueOfPath) {
            SCOPED_TRACE(path);
            VersionTableCursor* copy =
                view.GetVersionTable()->SearchByNodeOrderBy(view.PathExists(path), UINT64_MAX, kCompareNextDown);
            ASSERT_TRUE(copy->IsOK());
            ASSERT_EQ(copy->GetBirthImage(), 3u);
            std::string read;
            ASSERT_TRUE(view.GetMetaDataVal(copy->GetVersionId(), read).IsSuccess());
            EXPECT_EQ(read, value);
        }

        TempDir intoDir;
        OpenDatabase into(intoDir.Path());
        MetaDataTable& target = *into.views[0]->GetMetaDataTable();
        std::map<uint64_t, std::string> carried;
        std::set<std::string> distinct;
        ASSERT_TRUE(into.Store().Begin().IsSuccess());
        for (MetaDataTableCursor* row = view.GetMetaDataTable()->Scan(); row->IsOK(); ++*row) {
            MetaDataTableCursor* record = target.NewRecord();
            record->SetVersionId(row->GetVersionId());
            record->SetValue(row->GetValue());
            ASSERT_EQ(target.AddRecord(), kAddRecordAdded);
            carried[row->GetVersionId()] = row->GetValue();
            if (!row->GetValue().empty()) distinct.insert(row->GetValue());
        }
        ASSERT_TRUE(into.Store().Commit().IsSuccess());
        ASSERT_EQ(carried.size(), 2 * values.size());
        ExpectValues(target, carried);
        EXPECT_EQ(QueryValue(into, "SELECT count(*) FROM " + SharedValues::TableOf(target.GetTableName())),
                  static_cast<int64_t>(distinct.size()));
    }
}

}  // namespace
