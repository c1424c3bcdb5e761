// CTreeTableBase: adding rows, and the rows held back to be written together in multi-row inserts.
#include "indexdb/CTreeTable.h"

#include <string>
#include <vector>

#include "indexdb/CTreeTableInternal.h"

namespace I2 {

namespace {

// An empty value bound SQLITE_STATIC from here stays valid for as long as it stays bound; a held
// batch's parameter holding it is marked kBoundEmptyBytes among the statement's bound values.
const std::string kEmptyBytes;
constexpr int64_t kBoundEmptyBytes = 1;

}  // namespace

int64_t CTreeTableBase::StoredPairedInteger(const CTreeCursorBase& cursor, size_t column) const {
    const SelfTaggedColumnDef& tagged = m_def.selfTagged;
    const int64_t value = cursor.m_values[column].integer;
    if (static_cast<int>(column) == tagged.column) return tagged.Stored(value, cursor.m_values[tagged.ownerColumn].integer);
    const WidthKeptColumnDef& wide = m_def.widthKept;
    if (m_keepsWidth && static_cast<int>(column) == wide.column) {
        return wide.Stored(value, cursor.m_values[wide.flagsColumn].integer);
    }
    if (m_storesAgainstBases) {
        for (const UsuallyEqualColumnDef& equal : m_def.usuallyEqual) {
            if (static_cast<int>(column) != equal.column) continue;
            return UsuallyEqualColumnDef::Stored(value, cursor.m_values[equal.baseColumn].integer);
        }
    }
    return value;
}

const std::string& CTreeTableBase::StoredBytes(const CTreeCursorBase& cursor, size_t column) {
    if (!m_storesDerived || static_cast<int>(column) != m_def.derived.column) return cursor.GetBytes(static_cast<int>(column));
    m_boundDerived = DerivedStoredBytes(cursor);
    return m_boundDerived;
}

int CTreeTableBase::AddRecord(CTreeCursorBase& record) {
    m_lastError = KeskError();
    if (!m_store) return kCursorFailed;
    if (table_internal::RowWriteFaultFires(m_tableName)) {
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Table [%s]: the row write failed", m_tableName.c_str());
        return kCursorFailed;
    }
    if (m_holdsAddedRows && m_def.firstColumnIsRowId && m_store->InTransaction()) {
        const int held = HoldRecord(record);
        if (held != kCursorScanComplete) return held;  // else added at once, below
    }
    if (!WriteHeldRowsFirst()) return kCursorFailed;
    m_store->BeforeWrite();
    KeskError runsErr = EnsureRuns();
    if (runsErr.IsError()) {
        m_lastError = runsErr.Push(IDX_HERE);
        return kCursorFailed;
    }
    Statement* statement = StatementFor(StatementKey(kInsertStatement),
                                        [&] { return InsertText("INSERT", m_tableName, m_def.columns, 1); });
    if (statement == nullptr) return kCursorFailed;
    // The statement is reset after each step below, and serves no cursor: it is ready.
    sqlite3_stmt* stmt = statement->stmt;
    statement->owner = 0;
    // Bindings stay from one row to the next (only a finalized statement loses them): an integer
    // column whose stored value is the one bound already is left as it is.
    const bool keepsIntegers = m_def.columns.size() <= 64;
    if (m_insertIntegers.size() != m_def.columns.size()) m_insertIntegers.assign(m_def.columns.size(), 0);
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        const auto& value = record.m_values[i];
        const uint64_t bit = keepsIntegers ? uint64_t{1} << i : 0;
        if (i == 0 && m_def.firstColumnIsRowId && value.integer == 0) {
            sqlite3_bind_null(stmt, 1);  // let SQLite assign the next id
            m_insertBound &= ~bit;
            continue;
        }
        if (m_def.columns[i].type != ColumnType::kInteger) {
            BindColumn(
                stmt, static_cast<int>(i) + 1, m_def.columns[i], [&] { return StoredInteger(record, i); },
                [&]() -> const std::string& { return StoredBytes(record, i); });
            continue;
        }
        const int64_t stored = StoredInteger(record, i);
        if ((m_insertBound & bit) != 0 && m_insertIntegers[i] == stored) continue;
        sqlite3_bind_int64(stmt, static_cast<int>(i) + 1, stored);
        m_insertIntegers[i] = stored;
        m_insertBound |= bit;
    }
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return RowJoined(record, sqlite3_last_insert_rowid(m_store->Handle()));
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return kAddRecordKeyExists;
    m_lastError = m_store->SqlError(IDX_HERE, "insert");
    return kCursorFailed;
}

int CTreeTableBase::RowJoined(CTreeCursorBase& record, int64_t id) {
    ++*m_rowWrites;
    record.m_rowId = id;
    if (m_def.firstColumnIsRowId) record.m_values[0].integer = id;
    record.m_changed = 0;
    RowAdded(record);
    KeskError err = NoteRuns(record, ~uint64_t{0}, kRunSlack);
    if (err.IsError()) {
        m_lastError = err.Push(IDX_HERE);
        return kCursorFailed;
    }
    return kAddRecordAdded;
}

bool CTreeTableBase::WriteHeldRowsFirst() {
    if (!m_store) return true;
    KeskError err = m_store->WriteHeldRowsOf(m_tableName);
    if (err.IsSuccess()) return true;
    m_lastError = err.Push(IDX_HERE);
    return false;
}

int CTreeTableBase::HoldRecord(CTreeCursorBase& record) {
    // A row that may clash is judged by SQLite's index, as it is added; so is a row of more
    // columns than the bits that sort them by kind.
    if (m_def.columns.size() > 64 || !HeldKeyIsFree(record)) return kCursorScanComplete;
    if (m_heldRows == 0) {
        // What a batch learns of the runs table holds for all its rows: a rollback, the only
        // thing that forgets it, drops the rows held with it.
        KeskError runsErr = EnsureRuns();
        if (runsErr.IsError()) {
            m_lastError = runsErr.Push(IDX_HERE);
            return kCursorFailed;
        }
        // The id SQLite would give: one past the highest (rows of other tables attached to this
        // one are written first, by the read).
        int64_t highest = 0;
        if (!FirstInteger(kHighestRowIdStatement, kHighestRowIdSelect, highest) || highest == INT64_MAX) {
            return kCursorScanComplete;  // added at once: SQLite picks the id, or answers the failure
        }
        m_nextHeldId = highest + 1;
    }
    const int64_t id = m_nextHeldId;
    // A caller may name the id the row takes; another id is SQLite's to check and is added at once.
    if (record.m_values[0].integer != 0 && record.m_values[0].integer != id) return kCursorScanComplete;
    record.m_values[0].integer = id;
    const size_t columns = m_def.columns.size();
    // The stored bytes are made before the row takes its place among the held ones: making a
    // derived value may read other rows, which writes the held ones first. The stored integers
    // read nothing: they go straight to the row's place.
    if (m_heldScratchBytes.size() != columns) m_heldScratchBytes.resize(columns);
    for (const size_t i : m_heldByteColumns) m_heldScratchBytes[i] = StoredBytes(record, i);
    NoteHeldWork();
    const size_t base = m_heldRows * columns;
    if (m_heldIntegers.size() < base + columns) m_heldIntegers.resize(base + columns);
    if (m_heldBytes.size() < base + columns) m_heldBytes.resize(base + columns);
    m_heldIntegers[base] = id;
    for (const size_t i : m_heldIntegerColumns) m_heldIntegers[base + i] = StoredInteger(record, i);
    for (const size_t i : m_heldByteColumns) m_heldBytes[base + i].swap(m_heldScratchBytes[i]);
    ++m_heldRows;
    m_nextHeldId = id + 1;
    const int added = RowJoined(record, id);
    if (added != kAddRecordAdded) return added;
    if (m_heldRows >= kMostHeldRows && !WriteHeldRowsFirst()) return kCursorFailed;
    return kAddRecordAdded;
}

void CTreeTableBase::NoteHeldWork() {
    if (m_heldWorkNoted) return;
    m_heldWorkNoted = true;
    m_store->NoteHeldRows(this);
}

KeskError CTreeTableBase::WriteHeldRows() {
    m_heldWorkNoted = false;
    if (!m_store) return KeskError();
    const size_t rows = m_heldRows;
    m_heldRows = 0;
    KeskError err;
    WriteInPartsOfPowersOfTwo(rows, kMostHeldRows, [&](size_t first, size_t part) {
        err = WriteHeldPart(first, part);
        return err.IsSuccess();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    err = WritePendingRuns();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CTreeTableBase::WriteHeldPart(size_t first, size_t rows) {
    const size_t columns = m_def.columns.size();
    // OR FAIL: a statement of many rows that may stop half way would otherwise keep a journal of
    // its own (a temporary file) of every page it changes, to undo its own rows; a failure here
    // fails the whole transaction anyway.
    Statement* statement = StatementFor(StatementKey(kInsertStatement, -1, 0, rows),
                                        [&] { return InsertText("INSERT OR FAIL", m_tableName, m_def.columns, rows); });
    if (statement == nullptr) return m_lastError.IsError() ? m_lastError : m_store->SqlError(IDX_HERE, "prepare");
    sqlite3_stmt* stmt = statement->stmt;
    statement->owner = 0;
    // Bindings stay from one batch to the next: an integer a row shares with the row in its place
    // in the batch before (a job's image, its archive file and time, a folder's children's parent,
    // the many values stored as 0) is not bound again. Bytes are bound for every batch, but for
    // empty ones (the GUIDs a row derives store none): those are bound from one static buffer, so
    // one bound before still stands for an empty value in its place. The held rows and the values
    // bound lie alike, a row of columns after another, so that one offset finds a parameter in both.
    std::vector<int64_t>& bound = statement->boundIntegers;
    const size_t parameters = rows * columns;
    const int64_t* heldIntegers = m_heldIntegers.data() + first * columns;
    const std::string* heldBytes = m_heldBytes.data() + first * columns;
    const auto bindBytes = [&](size_t at, size_t column) {
        const std::string& value = heldBytes[at].empty() ? kEmptyBytes : heldBytes[at];
        BindColumn(
            stmt, static_cast<int>(at) + 1, m_def.columns[column], [&] { return heldIntegers[at]; },
            [&]() -> const std::string& { return value; });
        bound[at] = heldBytes[at].empty() ? kBoundEmptyBytes : 0;
    };
    if (bound.size() != parameters) {
        // The statement's first batch binds every parameter.
        bound.assign(parameters, 0);
        for (size_t row = 0; row < parameters; row += columns) {
            // SQLite gives the ids it would have given, the ones held: no check that an id is free.
            sqlite3_bind_null(stmt, static_cast<int>(row) + 1);
            for (const size_t column : m_heldIntegerColumns) {
                sqlite3_bind_int64(stmt, static_cast<int>(row + column) + 1, heldIntegers[row + column]);
                bound[row + column] = heldIntegers[row + column];
            }
            for (const size_t column : m_heldByteColumns) bindBytes(row + column, column);
        }
    } else {
        for (size_t row = 0; row < parameters; row += columns) {
            for (const size_t column : m_heldIntegerColumns) {
                const size_t at = row + column;
                if (bound[at] == heldIntegers[at]) continue;
                sqlite3_bind_int64(stmt, static_cast<int>(at) + 1, heldIntegers[at]);
                bound[at] = heldIntegers[at];
            }
            for (const size_t column : m_heldByteColumns) {
                const size_t at = row + column;
                if (heldBytes[at].empty() && bound[at] == kBoundEmptyBytes) continue;
                bindBytes(at, column);
            }
        }
    }
    const int rc = sqlite3_step(stmt);
    KeskError err;
    if (rc != SQLITE_DONE) {
        err = m_store->SqlError(IDX_HERE, "insert held rows");
    } else if (sqlite3_last_insert_rowid(m_store->Handle()) != m_heldIntegers[(first + rows - 1) * columns]) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Table [%s]: held rows took other ids than they were given",
                                      m_tableName.c_str());
    }
    // The bytes stay bound without a copy of them: no step reads them before the next batch binds
    // its own in their place.
    sqlite3_reset(stmt);
    return err;
}

void CTreeTableBase::DropHeldRows() {
    m_heldRows = 0;
    m_heldWorkNoted = false;
    // The runs grown for rows rolled back go with them.
    ForgetRuns(0);
    m_closedRuns.clear();
}

}  // namespace I2
