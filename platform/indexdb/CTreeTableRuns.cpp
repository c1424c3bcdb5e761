// CTreeTableBase: the search orders served by runs of ids instead of an index: noting, writing and
// reading the runs.
#include "indexdb/CTreeTable.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "indexdb/CTreeTableInternal.h"

namespace I2 {

namespace {

// Whether run, the run an order met last (CTreeTableBase::LastKnownRun), is of value and holds id.
template <class LastRun>
bool LastRunHolds(const LastRun& run, int64_t value, int64_t id) {
    return run.valid && run.value == value && run.first <= id && id <= run.last;
}

// Reads the one row, if any, of a query of the runs table that binds the column's name (?1), its
// value (?2) and an id (?3) and selects (first, last). False on a failure.
bool ReadRunRow(sqlite3_stmt* stmt, const char* column, int64_t value, int64_t id, int64_t& first, int64_t& last,
                bool& found) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, column, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, value);
    sqlite3_bind_int64(stmt, 3, id);
    const int rc = sqlite3_step(stmt);
    found = rc == SQLITE_ROW;
    if (found) {
        first = sqlite3_column_int64(stmt, 0);
        last = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_reset(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace

// ---- Orders served by id runs.

void CTreeTableBase::SyncRunsEpoch() {
    // Inside a write transaction the stored runs change only through this connection and only
    // widen, until a rollback, which moves the undo epoch on; outside one, nothing is kept.
    const uint64_t epoch = m_store->InTransaction() ? m_store->UndoEpoch() : 0;
    if (epoch != 0 && epoch == m_runsEpoch) return;
    ForgetRuns(epoch);
}

void CTreeTableBase::ForgetRuns(uint64_t epoch) {
    // Runs grown in memory are still owed to the rows they hold: they are written all the same.
    for (const RunKey& key : m_pendingRuns) {
        const auto known = m_exactRuns.find(key);
        if (known == m_exactRuns.end() || !known->second.pending) continue;
        m_closedRuns.emplace_back(key.first, key.second, known->second.first, known->second.last);
    }
    m_pendingRuns.clear();
    m_runsEpoch = epoch;
    m_runsKept = -1;
    m_knownRuns.clear();
    for (LastKnownRun& run : m_lastKnownRuns) run.valid = false;
    m_exactRuns.clear();
    m_lastRunKey = {-1, 0};
    m_lastRun = nullptr;
}

KeskError CTreeTableBase::EnsureRuns() {
    if (!m_hasRunOrders) return KeskError();
    bool kept = false;
    KeskError err = RunsKept(kept);
    if (err.IsSuccess() && !kept) err = KeepRunsFromRows();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CTreeTableBase::RunsKept(bool& kept) {
    SyncRunsEpoch();
    if (m_runsKept >= 0) {
        kept = m_runsKept != 0;
        return KeskError();
    }
    // The runs table, and the indexes of the orders of exact runs that a file made before keeps.
    Statement* statement = StatementFor(StatementKey(kRunsExistStatement), [&] {
        std::string sql = "SELECT name FROM sqlite_schema WHERE name IN ('" + RunsTableName() + "'";
        for (const SearchOrderDef& order : m_def.orders) {
            if (order.servedByIdRuns && order.exactRunGap > 0) sql += ", '" + m_tableName + "_" + order.name + "'";
        }
        return sql + ")";
    });
    if (statement == nullptr) return FXErrorUtil::Push(m_lastError, IDX_HERE);
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    kept = false;
    m_indexedRunOrders = 0;
    const std::string runs = RunsTableName();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const std::string_view name = text != nullptr ? text : "";
        if (name == runs) {
            kept = true;
            continue;
        }
        for (size_t order = 0; order < m_def.orders.size() && order < 64; ++order) {
            if (name == m_tableName + "_" + m_def.orders[order].name) m_indexedRunOrders |= uint64_t{1} << order;
        }
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return m_store->SqlError(IDX_HERE, "look for a runs table");
    // Outside a write transaction nothing is kept: the next ask reads the schema again.
    m_runsKept = kept ? 1 : 0;
    return KeskError();
}

KeskError CTreeTableBase::ServedByRuns(int order, bool& served) {
    served = false;
    if (!IsRunOrder(order)) return KeskError();
    bool kept = false;
    KeskError err = RunsKept(kept);
    if (err.IsError()) return err.Push(IDX_HERE);
    served = kept && !KeepsIndexOf(static_cast<size_t>(order));
    return KeskError();
}

KeskError CTreeTableBase::KeepRunsFromRows() {
    // The runs are made from the rows in the same unit that drops the indexes they replace, so a
    // file has one or the other, never neither. The old index makes the grouping cheap; each value
    // starts as one run over all its rows.
    IndexTransaction unit(m_store);
    KeskError err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string runs = RunsTableName();
    std::string sql = "CREATE TABLE " + runs +
                      " (col TEXT NOT NULL, value INTEGER NOT NULL, first INTEGER NOT NULL, last INTEGER NOT NULL,"
                      " PRIMARY KEY (col, value, first)) WITHOUT ROWID;";
    for (size_t index = 0; index < m_def.orders.size(); ++index) {
        const SearchOrderDef& order = m_def.orders[index];
        if (!order.servedByIdRuns) continue;
        // A file's index of exact runs stays: its rows were never noted in runs, and one run over
        // all the ids of a value would read every job between a folder's first and last children.
        if (KeepsIndexOf(index)) continue;
        const std::string column = m_def.columns[order.columns[0]].name;
        sql += "INSERT INTO " + runs + " (col, value, first, last) SELECT '" + column + "', " + column +
               ", min(rowid), max(rowid) FROM " + m_tableName + " GROUP BY " + column + ";";
        sql += "DROP INDEX IF EXISTS " + m_tableName + "_" + order.name + ";";
    }
    err = m_store->Execute(sql);
    if (err.IsSuccess()) err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    SyncRunsEpoch();
    if (m_runsEpoch != 0) m_runsKept = 1;
    return KeskError();
}

KeskError CTreeTableBase::NoteRun(int order, int64_t value, int64_t id, int64_t slack) {
    const int column = m_def.orders[order].columns[0];
    const int64_t exactGap = m_def.orders[order].exactRunGap;
    if (exactGap > 0) {
        if (m_runsEpoch != 0) {
            NoteExactRun(order, value, id);
            return KeskError();
        }
        slack = 0;  // outside a transaction, written at once as it is
    }
    const int64_t gap = exactGap > 0 ? exactGap : kRunSlack;
    const RunKey key{column, value};
    LastKnownRun& lastKnown = m_lastKnownRuns[order];
    if (m_runsEpoch != 0) {
        auto known = m_knownRuns.find(key);
        if (known != m_knownRuns.end() && known->second.first <= id && id <= known->second.last) {
            lastKnown = LastKnownRun{true, value, known->second.first, known->second.last};
            return KeskError();
        }
    }
    const std::string runs = RunsTableName();
    Statement* before = StatementFor(StatementKey(kRunBeforeStatement), [&] {
        return "SELECT first, last FROM " + runs +
               " WHERE col = ?1 AND value = ?2 AND first <= ?3 ORDER BY first DESC LIMIT 1";
    });
    if (before == nullptr) return FXErrorUtil::Push(m_lastError, IDX_HERE);
    before->owner = 0;
    int64_t first = id;
    int64_t last = id;
    bool found = false;
    if (!ReadRunRow(before->stmt, m_def.columns[column].name, value, id, first, last, found)) {
        return m_store->SqlError(IDX_HERE, "read a run of ids");
    }
    if (!found || id > last) {
        // A run ending close before id grows to hold it; one further off stays, and id starts its own.
        if (!found || id - last > gap) first = id;
        last = id > INT64_MAX - slack ? INT64_MAX : id + slack;
        KeskError err = WriteRun(column, value, first, last);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (m_runsEpoch != 0) {
        m_knownRuns[key] = KnownRun{first, last, false};
        lastKnown = LastKnownRun{true, value, first, last};
    }
    return KeskError();
}

void CTreeTableBase::NoteExactRun(int order, int64_t value, int64_t id) {
    const RunKey key{m_def.orders[order].columns[0], value};
    KnownRun* run = m_lastRun;
    if (run == nullptr || m_lastRunKey != key) {
        // A value not met yet in this epoch gets a run of its own: reading the stored runs here
        // would write the held rows at every new folder. A folder whose children straddle two
        // transactions then has two runs.
        run = &m_exactRuns[key];
        m_lastRunKey = key;
        m_lastRun = run;
    }
    const bool known = run->last != 0;  // row ids start at 1
    if (known && run->first <= id && id <= run->last) return;
    if (known && id > run->last && id - run->last <= m_def.orders[order].exactRunGap) {
        run->last = id;
    } else {
        if (run->pending) m_closedRuns.emplace_back(key.first, key.second, run->first, run->last);
        run->first = id;
        run->last = id;
    }
    if (!run->pending) {
        run->pending = true;
        m_pendingRuns.push_back(key);
    }
    NoteHeldWork();
}

KeskError CTreeTableBase::WriteRun(int column, int64_t value, int64_t first, int64_t last) {
    const RunRow run{column, value, first, last};
    return WriteRuns(&run, 1);
}

KeskError CTreeTableBase::WriteRuns(const RunRow* runs, size_t count) {
    Statement* write = StatementFor(StatementKey(kRunNoteStatement, -1, 0, count), [&] {
        std::string sql = "INSERT INTO " + RunsTableName() + " (col, value, first, last) VALUES ";
        for (size_t r = 0; r < count; ++r) sql += r ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
        // Rows of one statement are applied in order: a later run of a key widens an earlier one.
        return sql + " ON CONFLICT (col, value, first) DO UPDATE SET last = max(last, excluded.last)";
    });
    if (write == nullptr) return FXErrorUtil::Push(m_lastError, IDX_HERE);
    sqlite3_stmt* stmt = write->stmt;
    sqlite3_reset(stmt);
    write->owner = 0;
    for (size_t r = 0; r < count; ++r) {
        const auto& [column, value, first, last] = runs[r];
        const int parameter = static_cast<int>(r * 4);
        sqlite3_bind_text(stmt, parameter + 1, m_def.columns[column].name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, parameter + 2, value);
        sqlite3_bind_int64(stmt, parameter + 3, first);
        sqlite3_bind_int64(stmt, parameter + 4, last);
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return m_store->SqlError(IDX_HERE, "note a run of ids");
    m_store->NoteRunsWritten(static_cast<int64_t>(count));
    return KeskError();
}

KeskError CTreeTableBase::WritePendingRuns() {
    // Writing a run writes no held rows of this table object (the store forgot it before asking it
    // to write), so nothing is added to these lists while they are read. The closed runs and then
    // the pending ones go in statements of 2^k runs: a job of few items per folder starts a run for
    // nearly every item, and a statement per run cost as much as the item's version row.
    for (const RunKey& key : m_pendingRuns) {
        const auto known = m_exactRuns.find(key);
        if (known == m_exactRuns.end() || !known->second.pending) continue;
        known->second.pending = false;
        m_closedRuns.emplace_back(key.first, key.second, known->second.first, known->second.last);
    }
    m_pendingRuns.clear();
    KeskError err;
    WriteInPartsOfPowersOfTwo(m_closedRuns.size(), kMostRunsPerWrite, [&](size_t first, size_t part) {
        err = WriteRuns(m_closedRuns.data() + first, part);
        return err.IsSuccess();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    m_closedRuns.clear();
    return KeskError();
}

KeskError CTreeTableBase::NoteRuns(const CTreeCursorBase& cursor, uint64_t columns, int64_t slack) {
    if (!m_hasRunOrders) return KeskError();
    bool kept = false;
    KeskError keptErr = RunsKept(kept);
    if (keptErr.IsError()) return keptErr.Push(IDX_HERE);
    if (!kept) return KeskError();  // the file's old indexes keep themselves
    for (const int order : m_runOrders) {
        // An older file's index of exact runs keeps itself.
        if (KeepsIndexOf(static_cast<size_t>(order))) continue;
        const int column = m_def.orders[order].columns[0];
        if ((columns & (uint64_t{1} << column)) == 0) continue;
        const int64_t value = cursor.m_values[column].integer;
        // Most rows fall in the run their order met last (kept inside a transaction only).
        if (m_runsEpoch != 0 && LastRunHolds(m_lastKnownRuns[order], value, cursor.m_rowId)) continue;
        KeskError err = NoteRun(order, value, cursor.m_rowId, slack);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError CTreeTableBase::IdBoundsOfValue(int order, int64_t value, int64_t& first, int64_t& last, bool& found) {
    first = 0;
    last = 0;
    found = false;
    m_lastError = KeskError();
    if (!m_store || !IsRunOrder(order)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Order [%s] of [%s] keeps no runs of ids",
                                       order >= 0 ? m_def.orders[order].name : "", m_tableName.c_str());
    }
    bool served = false;
    KeskError err = ServedByRuns(order, served);
    if (err.IsError()) return err.Push(IDX_HERE);
    const char* column = m_def.columns[m_def.orders[order].columns[0]].name;
    // Reads the one row of statement, its value bound last, into the bounds: columns 0 and 1 of a
    // row, or column 0 of each of two statements.
    const auto read = [&](Statement* statement, bool bindsName, int64_t* bounds[2]) {
        if (statement == nullptr) return false;
        sqlite3_stmt* stmt = statement->stmt;
        sqlite3_reset(stmt);
        statement->owner = 0;
        if (bindsName) sqlite3_bind_text(stmt, 1, column, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, bindsName ? 2 : 1, value);
        const int rc = sqlite3_step(stmt);
        for (int field = 0; rc == SQLITE_ROW && field < 2 && bounds[field] != nullptr; ++field) {
            if (sqlite3_column_type(stmt, field) != SQLITE_NULL) *bounds[field] = sqlite3_column_int64(stmt, field);
        }
        sqlite3_reset(stmt);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    bool ok = true;
    if (served) {
        Statement* statement = StatementFor(StatementKey(kRunBoundsStatement, order), [&] {
            return "SELECT min(first), max(last) FROM " + RunsTableName() + " WHERE col = ?1 AND value = ?2";
        });
        int64_t* bounds[2] = {&first, &last};
        ok = read(statement, true, bounds);
    } else {
        // Each end of the order's index is one seek: its entries hold the row id after the value.
        for (const bool descending : {false, true}) {
            Statement* statement = StatementFor(StatementKey(kIndexBoundsStatement, order, 0, 0, descending), [&] {
                return "SELECT rowid FROM " + m_tableName + " INDEXED BY " + m_tableName + "_" +
                       m_def.orders[order].name + " WHERE " + column + " = ?1 ORDER BY rowid " +
                       (descending ? "DESC" : "ASC") + " LIMIT 1";
            });
            int64_t* bounds[2] = {descending ? &last : &first, nullptr};
            ok = ok && read(statement, false, bounds);
        }
    }
    if (!ok) {
        if (m_lastError.IsError()) return FXErrorUtil::Push(m_lastError, IDX_HERE);
        return m_store->SqlError(IDX_HERE, "read the ids of a value");
    }
    // Row ids start at 1: 0 is no row.
    found = first > 0 && last >= first;
    return KeskError();
}

KeskError CTreeTableBase::RunFrom(int order, int64_t value, int64_t from, int64_t after, int64_t& first,
                                  int64_t& last, bool& found) {
    bool served = false;
    KeskError err = ServedByRuns(order, served);
    if (err.IsError()) return err.Push(IDX_HERE);
    found = !served;
    first = 0;
    last = INT64_MAX;
    if (!served) return KeskError();  // the old index finds the rows within every id
    const int column = m_def.orders[order].columns[0];
    // From a run on, the next ones start at or after it: a seek, where a search from the value's
    // first run would pass every run before (a folder of many runs would cost their square).
    const bool fromRun = after >= 0;
    Statement* statement = StatementFor(StatementKey(kRunFromStatement, -1, fromRun ? 1 : 0), [&] {
        return "SELECT first, last FROM " + RunsTableName() + " WHERE col = ?1 AND value = ?2 AND last >= ?3" +
               (fromRun ? " AND first >= ?4" : "") + " ORDER BY first LIMIT 1";
    });
    if (statement == nullptr) return FXErrorUtil::Push(m_lastError, IDX_HERE);
    statement->owner = 0;
    if (fromRun) {
        sqlite3_reset(statement->stmt);
        sqlite3_bind_int64(statement->stmt, 4, after);
    }
    if (!ReadRunRow(statement->stmt, m_def.columns[column].name, value, from, first, last, found)) {
        return m_store->SqlError(IDX_HERE, "read a run of ids");
    }
    return KeskError();
}

// Runs may overlap (a row written back into a gap). Every row of the value at or after from lies in
// a run ending at or after from; the one of those starting first holds every such row below its
// end, so reading it, then going on after its end, visits each row once, in id order. While the runs
// stay as they were, the runs after it in their order of first ids are the ones to read next, and
// those ending before from are passed over; after == -1 asks for the first of all.
void CTreeTableBase::FetchFromRuns(CTreeCursorBase& cursor, int order, int64_t value, int64_t from, int64_t after) {
    const int column = m_def.orders[order].columns[0];
    // The same text serves a file that still has the order's index: SQLite seeks it within the ids.
    Statement* statement = StatementFor(
        StatementKey(kSearchStatement, order, kOpEqual, 1),
        [&] {
            return m_selectList + " WHERE rowid >= ? AND rowid <= ? AND " + m_def.columns[column].name +
                   " = ? ORDER BY rowid";
        },
        cursor.m_read);
    while (true) {
        int64_t first = 0;
        int64_t last = 0;
        bool found = false;
        KeskError err = RunFrom(order, value, from, after, first, last, found);
        if (err.IsError()) return SetFailed(cursor, err.Push(IDX_HERE));
        if (!found) return SetNotFound(cursor);
        cursor.m_runFirst = first;
        cursor.m_runChanges = m_store->ChangeCount();
        Fetch(cursor, statement, {std::max(first, from), last, value});
        if (cursor.m_ok || cursor.m_errorCode != kCursorScanComplete || last == INT64_MAX) return;
        from = last + 1;
        after = first;
    }
}

void CTreeTableBase::SearchRuns(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, int comparator) {
    Adopt(cursor);
    cursor.m_order = order;
    cursor.m_descending = false;
    if ((comparator != kCompareExact && comparator != kCompareFirstPart) || key.empty() || !key[0].isInteger) {
        return SetFailed(cursor, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Order [%s] of [%s] is searched by one value",
                                                          m_def.orders[order].name, m_tableName.c_str()));
    }
    if (!m_store) return Fetch(cursor, nullptr, {});
    cursor.m_read = ColumnsRead(cursor, order);
    FetchFromRuns(cursor, order, key[0].integer, 0, -1);
}

void CTreeTableBase::NextInRun(CTreeCursorBase& cursor) {
    const int order = cursor.m_order;
    const int64_t value = cursor.m_values[m_def.orders[order].columns[0]].integer;
    if (cursor.m_rowId == INT64_MAX) return SetNotFound(cursor);
    // A write since the runs were read may have grown an earlier run past the cursor's row.
    const bool runsAsRead = cursor.m_runChanges == m_store->ChangeCount();
    FetchFromRuns(cursor, order, value, cursor.m_rowId + 1, runsAsRead ? cursor.m_runFirst : -1);
}

}  // namespace I2
