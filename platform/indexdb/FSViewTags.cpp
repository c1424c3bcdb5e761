/*
 * Writes and reads the tags of a view's nodes through SQL on the view's index store. Each public
 * call looks its tables up anew with FindTables. Add, Remove and Override then pass through
 * MakeTables, so the statements that follow deal with the two-table layout alone, while Read picks
 * its query by the layout it finds. Setting a tag takes two steps: PairId gives the id of the name
 * and value, then Run writes the node's row. No transaction is begun here, so undoing a call that
 * fails midway is left to the caller's unit.
 */
#include "indexdb/FSViewTags.h"

#include <sqlite3.h>

#include <string_view>

#include "base/KeskCRC32.h"

#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// The word or phrase in what completes the message: "read" gives "Failed to read tags". The reason
// is the connection's latest error, so this must run before the handle is used for another
// statement.
KeskError TagError(const FXCodeLocation& where, IndexStore& store, const char* what) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Failed to %s tags: %s", what, sqlite3_errmsg(store.Handle()));
}

void Bind(sqlite3_stmt* stmt, int at, const FSViewTags::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) {
        sqlite3_bind_int64(stmt, at, *number);
        return;
    }
    const std::string& text = *std::get<const std::string*>(value);
    // SQLITE_TRANSIENT has SQLite copy the bytes during the bind, so the string need not outlive
    // this call.
    sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A text column's bytes; empty for NULL.
std::string_view ColumnText(sqlite3_stmt* stmt, int column) {
    // The text is fetched before its length, because fetching may convert the value and
    // sqlite3_column_bytes then counts the converted bytes. The returned view points into SQLite's
    // memory and ends with the next step or reset, so callers copy or compare it at once.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr) return {};
    return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

// Derives the names from the view's catalogue number: number 7 gives v7_tagged, v7_tagvalue and
// v7_tag. Only the rows table is probed for exist, since MakeTables creates it together with the
// values table. Fails with 1001 when the view has no store and with 2 when the catalogue lacks its
// key.
KeskError FSViewTags::FindTables(Tables& tables) {
    IndexStore* store = m_view.GetStore();
    if (store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The view [%s] is not open", m_view.GetPath().c_str());
    IndexStore::ViewEntry entry;
    bool found = false;
    KeskError err = store->FindView(m_view.GetViewKey(), entry, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "View [%s] is not catalogued", m_view.GetViewKey().c_str());
    const std::string prefix = "v" + std::to_string(entry.number);
    tables.rows = prefix + "_tagged";
    tables.values = prefix + "_tagvalue";
    tables.written = prefix + "_tag";
    const auto exists = [store](const std::string& name, bool& there) {
        int64_t count = 0;
        sqlite3_stmt* stmt = nullptr;
        KeskError failed = store->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", stmt);
        if (failed.IsError()) return failed.Push(IDX_HERE);
        sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        const int step = sqlite3_step(stmt);
        // A count yields one row even when no table matches, so a step without a row is a failure
        // and not an absent table.
        if (step == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
        if (step != SQLITE_ROW) return TagError(IDX_HERE, *store, "find the tables of");
        there = count != 0;
        return KeskError();
    };
    err = exists(tables.rows, tables.exist);
    if (err.IsSuccess()) err = exists(tables.written, tables.writtenByValue);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Returns at once when the two tables exist, so an earlier build's table is moved only by the call
// that creates them. The key (node, name) without a rowid keeps a node's tags side by side, which
// serves Read and the deletes by node.
KeskError FSViewTags::MakeTables(Tables& tables) {
    if (tables.exist) return KeskError();
    IndexStore& store = *m_view.GetStore();
    // A value is found by its name and CRC-32: an index on the value itself would hold every value
    // a second time.
    KeskError err = store.Execute("CREATE TABLE IF NOT EXISTS " + tables.values +
                                  " (id INTEGER PRIMARY KEY, name TEXT NOT NULL, crc INTEGER NOT NULL, value TEXT NOT NULL);"
                                  "CREATE INDEX IF NOT EXISTS " + tables.values + "_crc ON " + tables.values + " (name, crc);"
                                  "CREATE TABLE IF NOT EXISTS " + tables.rows +
                                  " (node INTEGER NOT NULL, name TEXT NOT NULL, pair INTEGER NOT NULL,"
                                  " PRIMARY KEY (node, name)) WITHOUT ROWID");
    if (err.IsError()) return err.Push(IDX_HERE);
    tables.exist = true;
    if (!tables.writtenByValue) return KeskError();
    // A view tagged by an earlier build kept each value in every row: its tags move over, each
    // name and value once, in the caller's unit with the change that made the tables.
    sqlite3_stmt* rows = nullptr;
    err = store.Prepare("SELECT node, name, value FROM " + tables.written, rows);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string insert = "INSERT OR REPLACE INTO " + tables.rows + " (node, name, pair) VALUES (?1, ?2, ?3)";
    int step = SQLITE_ROW;
    // The error is tested before stepping, so a failed copy ends the loop with step still at
    // SQLITE_ROW. That is why err is looked at before step below: the other order would report the
    // wrong failure.
    while (err.IsSuccess() && (step = sqlite3_step(rows)) == SQLITE_ROW) {
        const int64_t node = sqlite3_column_int64(rows, 0);
        const std::string name(ColumnText(rows, 1));
        const std::string value(ColumnText(rows, 2));
        int64_t pair = 0;
        // Not remembered: an earlier build's values may be many and long.
        err = PairId(tables, name, value, false, pair);
        if (err.IsSuccess()) err = Run(insert, {node, &name, pair});
    }
    // The select must be reset before the DROP, since SQLite refuses to drop a table that a
    // running statement still reads.
    sqlite3_reset(rows);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (step != SQLITE_DONE) return TagError(IDX_HERE, store, "move the earlier build's");
    err = store.Execute("DROP TABLE " + tables.written);
    if (err.IsError()) return err.Push(IDX_HERE);
    tables.writtenByValue = false;
    return KeskError();
}

// Runs one statement that returns no rows, binding the values in order from ?1. Strings go in by
// pointer and must live until the call returns. A DELETE that matches nothing also ends in
// SQLITE_DONE and counts as success.
KeskError FSViewTags::Run(const std::string& sql, std::initializer_list<SqlValue> values) {
    IndexStore& store = *m_view.GetStore();
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    int at = 1;
    for (const SqlValue& value : values) Bind(stmt, at++, value);
    const int step = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) return TagError(IDX_HERE, store, "write");
    return KeskError();
}

// Looks in the remembered ids first, then in the values table, and inserts only when both lack the
// pair. With owner=ann set on two nodes by one object, the first call stores the value and the
// second takes its id from m_pairIds without any SQL.
KeskError FSViewTags::PairId(const Tables& tables, const std::string& name, const std::string& value, bool remember,
                              int64_t& id) {
    const auto known = m_pairIds.find({name, value});
    if (known != m_pairIds.end()) {
        id = known->second;
        return KeskError();
    }
    IndexStore& store = *m_view.GetStore();
    const int64_t crc = KeskCRC32::Of(value);
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT id, value FROM " + tables.values + " WHERE name = ?1 AND crc = ?2", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    Bind(stmt, 1, &name);
    Bind(stmt, 2, crc);
    bool found = false;
    int step = SQLITE_ROW;
    // Different values under one name can share a CRC, so each candidate is compared whole. The id
    // is read here because the row is gone after the reset.
    while (!found && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        found = ColumnText(stmt, 1) == value;
        if (found) id = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_reset(stmt);
    // A match leaves the loop with step at SQLITE_ROW, so only a search without a match has to
    // have ended in SQLITE_DONE.
    if (!found && step != SQLITE_DONE) return TagError(IDX_HERE, store, "find the value of");
    if (!found) {
        err = Run("INSERT INTO " + tables.values + " (name, crc, value) VALUES (?1, ?2, ?3)", {&name, crc, &value});
        if (err.IsError()) return err.Push(IDX_HERE);
        // The id column is the table's rowid, so this is the new value's id as long as no other
        // insert on the connection comes between.
        id = sqlite3_last_insert_rowid(store.Handle());
    }
    if (remember) m_pairIds[{name, value}] = id;
    return KeskError();
}

// Replacing a tag changes only the pair id in the node's row. The former value stays in the values
// table until DropUnusedValues, as other nodes may hold it.
KeskError FSViewTags::Add(uint32_t node, const Tags& tags) {
    Tables tables;
    KeskError err = FindTables(tables);
    if (err.IsSuccess()) err = MakeTables(tables);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string sql = "INSERT OR REPLACE INTO " + tables.rows + " (node, name, pair) VALUES (?1, ?2, ?3)";
    for (const auto& [name, value] : tags) {
        int64_t pair = 0;
        err = PairId(tables, name, value, true, pair);
        if (err.IsSuccess()) err = Run(sql, {int64_t{node}, &name, pair});
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError FSViewTags::Remove(uint32_t node, const std::set<std::string>& names) {
    Tables tables;
    KeskError err = FindTables(tables);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A view without any tag table has nothing to delete, so none is created for it. An earlier
    // build's table is moved first, because the DELETE below knows only the new rows.
    if (!tables.exist && !tables.writtenByValue) return KeskError();
    err = MakeTables(tables);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string sql = "DELETE FROM " + tables.rows + " WHERE node = ?1 AND name = ?2";
    for (const std::string& name : names) {
        err = Run(sql, {int64_t{node}, &name});
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Clears the node's rows and lets Add write the new set; empty tags leave the node with none.
KeskError FSViewTags::Override(uint32_t node, const Tags& tags) {
    Tables tables;
    KeskError err = FindTables(tables);
    if (err.IsSuccess()) err = MakeTables(tables);
    if (err.IsSuccess()) err = Run("DELETE FROM " + tables.rows + " WHERE node = ?1", {int64_t{node}});
    if (err.IsError()) return err.Push(IDX_HERE);
    return Add(node, tags);
}

KeskError FSViewTags::DropUnusedValues() {
    Tables tables;
    KeskError err = FindTables(tables);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!tables.exist) return KeskError();
    // Remembered ids may name rows about to be deleted. Were they kept, a later Add could write a
    // pair id without a value, and the join in Read would silently omit that tag.
    m_pairIds.clear();
    err = m_view.GetStore()->Execute("DELETE FROM " + tables.values + " WHERE id NOT IN (SELECT pair FROM " +
                                     tables.rows + ")");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Clears tags before anything can fail, so the caller's former entries never mix with the node's.
KeskError FSViewTags::Read(uint32_t node, Tags& tags) {
    tags.clear();
    Tables tables;
    KeskError err = FindTables(tables);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A read never writes: a view an earlier build tagged is read as it was written.
    std::string sql;
    if (tables.exist) {
        sql = "SELECT t.name, v.value FROM " + tables.rows + " t JOIN " + tables.values +
              " v ON v.id = t.pair WHERE t.node = ?1 ORDER BY t.name";
    } else if (tables.writtenByValue) {
        sql = "SELECT name, value FROM " + tables.written + " WHERE node = ?1 ORDER BY name";
    } else {
        return KeskError();
    }
    IndexStore& store = *m_view.GetStore();
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, node);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        tags[std::string(ColumnText(stmt, 0))] = std::string(ColumnText(stmt, 1));
    }
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) return TagError(IDX_HERE, store, "read");
    return KeskError();
}

}  // namespace I2
