// CTreeTableBase: searches by order, the steps of a cursor, reading a row into a cursor, and the
// saved positions and counts.
#include "indexdb/CTreeTable.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "indexdb/CTreeTableInternal.h"

namespace I2 {

namespace {

constexpr const char* kOperators[] = {"=", ">=", "<=", ">", "<"};

// Whether a and b are equal with ASCII letters folded: true of every two texts that any collation
// of a table's columns takes for equal (binary, or NOCASE), and of two equal blobs.
bool EqualFoldingAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
    }
    return true;
}

std::string KeyTuple(const TableDef& def, int order, size_t parts, bool withRowId) {
    std::string text = "(";
    for (size_t i = 0; i < parts; ++i) {
        if (i) text += ", ";
        text += def.columns[def.orders[order].columns[i]].name;
    }
    if (withRowId) text += parts ? ", rowid" : "rowid";
    return text + ")";
}

// Binds a key part; a text or blob part is bound from kept, which must stay as it is until the
// statement is reset (SQLite reads it at every step, and keeps no copy of it).
void BindKey(sqlite3_stmt* stmt, int index, const KeyValue& value, ColumnType type, std::string& kept) {
    if (value.isInteger) {
        sqlite3_bind_int64(stmt, index, value.integer);
        return;
    }
    kept.assign(value.bytes);
    if (type == ColumnType::kText) {
        sqlite3_bind_text(stmt, index, kept.data(), static_cast<int>(kept.size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_blob(stmt, index, kept.data(), static_cast<int>(kept.size()), SQLITE_STATIC);
    }
}

// A statement's result row: the row id, then the columns read.
struct StatementColumns {
    sqlite3_stmt* stmt;
    int64_t Integer(int column) const { return sqlite3_column_int64(stmt, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }
    std::string_view Bytes(int column) const {
        const void* data = sqlite3_column_blob(stmt, column);
        const int size = sqlite3_column_bytes(stmt, column);
        return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
    }
};

}  // namespace

void CTreeTableBase::Adopt(CTreeCursorBase& cursor) {
    cursor.m_within = 0;  // a new position: ++ stays within a key only after SearchWithinKey
    if (cursor.m_table == this) return;
    if (cursor.m_unread != 0) cursor.ReadUnread();
    // A value still to derive is derived by the table its row came from.
    cursor.DeriveAll();
    cursor.m_table = this;
    cursor.m_values.resize(m_def.columns.size());
    cursor.m_live = nullptr;
}

void CTreeTableBase::Search(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, int comparator) {
    if (IsRunOrder(order)) return SearchRuns(cursor, order, key, comparator);
    Adopt(cursor);
    cursor.m_order = order;
    size_t parts = std::min(key.size(), m_def.orders[order].columns.size());
    int op = kOpAtLeast;
    cursor.m_descending = false;
    switch (comparator) {
        case kCompareExact: op = kOpEqual; break;
        case kCompareNextUp: op = kOpAtLeast; break;
        case kCompareFirstPart: op = kOpEqual; parts = std::min<size_t>(parts, 1); break;
        case kCompareNextDown: op = kOpAtMost; cursor.m_descending = true; break;
        default:
            cursor.m_ok = false;
            cursor.m_errorCode = kCursorFailed;
            cursor.m_live = nullptr;
            m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown comparator [%d] on [%s]", comparator,
                                                  m_tableName.c_str());
            return;
    }
    SearchByStatement(cursor, order, key, parts, op);
}

const void* CTreeTableBase::SearchByStatement(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key,
                                              size_t parts, int op) {
    if (!m_store) {
        Fetch(cursor, nullptr, {});
        return nullptr;
    }
    const bool descending = cursor.m_descending;
    cursor.m_read = ColumnsRead(cursor, order);
    Statement* statement = StatementFor(
        StatementKey(kSearchStatement, order, op, parts, descending),
        [&] {
            std::string sql = m_selectList;
            if (parts) {
                sql += " WHERE " + KeyTuple(m_def, order, parts, false) + " " + kOperators[op] + " " +
                       Placeholders(parts);
            }
            sql += OrderCondition(order, parts ? " AND " : " WHERE ");
            return sql + " ORDER BY " + OrderColumns(order, descending ? " DESC" : " ASC");
        },
        cursor.m_read, SearchMeetsHeldRows(order, key, parts, op));
    if (parts == key.size()) {
        Fetch(cursor, statement, key);
    } else {
        Fetch(cursor, statement, std::vector<KeyValue>(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(parts)));
    }
    return statement;
}

bool CTreeTableBase::SearchMeetsHeldRows(int order, const std::vector<KeyValue>& key, size_t parts, int op) const {
    if (op != kOpEqual || parts == 0 || order < 0) return true;
    const std::vector<int>& orderColumns = m_def.orders[order].columns;
    for (size_t part = 0; part < parts; ++part) {
        const int column = orderColumns[part];
        if (column >= 64) return true;
        const bool isInteger = m_def.columns[column].type == ColumnType::kInteger;
        if (key[part].isInteger != isInteger) return true;
        // A value stored against another column may be stored as another number than the key's.
        if (isInteger && (m_integersStoredAsTheyAre >> column & 1) == 0) return true;
    }
    // Another open of the table may hold rows of its own back, which this one cannot see into.
    if (m_store->HoldsRowsOfOthers(m_tableName, this)) return true;
    const size_t columns = m_def.columns.size();
    for (size_t row = 0; row < m_heldRows * columns; row += columns) {
        size_t part = 0;
        for (; part < parts; ++part) {
            const size_t at = row + static_cast<size_t>(orderColumns[part]);
            if (key[part].isInteger ? m_heldIntegers[at] != key[part].integer
                                    : !EqualFoldingAscii(m_heldBytes[at], key[part].bytes)) {
                break;
            }
        }
        if (part == parts) return true;
    }
    return false;
}

void CTreeTableBase::SearchWithinKey(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key,
                                     bool descending) {
    const size_t parts = std::min(key.size(), m_def.orders[order].columns.size());
    if (parts == 0 || IsRunOrder(order)) {
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorFailed;
        cursor.m_live = nullptr;
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No key to stay within on [%s]", m_tableName.c_str());
        return;
    }
    Adopt(cursor);
    cursor.m_order = order;
    cursor.m_descending = descending;
    cursor.m_withinStatement = SearchByStatement(cursor, order, key, parts, kOpEqual);
    cursor.m_within = parts;
}

bool CTreeTableBase::SeekId(CTreeCursorBase& cursor, int order, uint64_t key, bool descending, uint64_t maxSteps) {
    const int column = m_def.orders[order].columns[0];
    const int64_t wanted = KeyValue(key).integer;
    // Outside a snapshot nothing keeps stepping: every step would be a search of its own.
    if (!m_store || !m_store->HoldsSnapshot()) {
        Search(cursor, order, {key}, kCompareExact);
        return cursor.m_ok;
    }
    if (cursor.m_table == this && cursor.m_ok && cursor.m_order == order && cursor.m_descending == descending &&
        cursor.m_within == 0) {  // stepping within a key could not reach an id beyond it
        int64_t at = cursor.m_values[column].integer;
        if (at == wanted) return true;
        const bool ahead = descending ? at > wanted : at < wanted;
        const uint64_t gap = static_cast<uint64_t>(descending ? at - wanted : wanted - at);
        if (ahead && gap <= maxSteps) {
            while (true) {
                Next(cursor);
                if (!cursor.m_ok) return false;
                at = cursor.m_values[column].integer;
                if (at == wanted) return true;
                if (descending ? at < wanted : at > wanted) return false;
            }
        }
    }
    Search(cursor, order, {key}, descending ? kCompareNextDown : kCompareNextUp);
    return cursor.m_ok && cursor.m_values[column].integer == wanted;
}

void CTreeTableBase::ScanOrder(CTreeCursorBase& cursor, int order, int direction) {
    Adopt(cursor);
    cursor.m_order = order;
    cursor.m_descending = direction != 0;
    if (!m_store) return Fetch(cursor, nullptr, {});
    const bool descending = cursor.m_descending;
    cursor.m_read = ColumnsRead(cursor, order);
    Statement* statement = StatementFor(
        StatementKey(kSearchStatement, order, kOpAtLeast, 0, descending),
        [&] {
            return m_selectList + OrderCondition(order, " WHERE ") + " ORDER BY " +
                   OrderColumns(order, descending ? " DESC" : " ASC");
        },
        cursor.m_read);
    Fetch(cursor, statement, {});
}

int CTreeTableBase::Scan(CTreeCursorBase& cursor) {
    ScanOrder(cursor, -1, 0);
    return cursor.m_ok ? 0 : cursor.m_errorCode;
}

// The row after the cursor's in its search order: the next step of the statement that found the
// row when it is still stepping for this cursor, else a seek. A single row-value comparison over
// the whole key plus rowid would let SQLite seek only on the key's columns and then walk every row
// of an equal key, so a walk over many rows sharing a key (all versions of one image) became
// quadratic. The seek asks level by level instead: same key and a later rowid; then same leading
// columns and a later next column; and so on. Each is one index seek, and its statement then steps
// on through the rows of that level.
void CTreeTableBase::Next(CTreeCursorBase& cursor) {
    if (!WriteHeldRowsFirst()) return SetFailed(cursor, m_lastError);
    if (StepLive(cursor)) return;
    if (!m_store) return Fetch(cursor, nullptr, {});
    if (IsRunOrder(cursor.m_order)) return NextInRun(cursor);
    const std::vector<int> noColumns;
    const std::vector<int>& columns = cursor.m_order >= 0 ? m_def.orders[cursor.m_order].columns : noColumns;
    const bool descending = cursor.m_descending;
    const int order = cursor.m_order;
    std::vector<KeyValue> current;
    for (int column : columns) {
        const auto& value = cursor.m_values[column];
        if (m_def.columns[column].type == ColumnType::kInteger) {
            current.emplace_back(value.integer);
        } else {
            current.emplace_back(value.bytes);
        }
    }
    current.emplace_back(cursor.m_rowId);
    // A cursor staying within a key seeks only the levels that keep the key's parts equal.
    for (size_t equal = columns.size() + 1; equal-- > cursor.m_within;) {
        Statement* statement = StatementFor(
            StatementKey(kNextStatement, order, descending ? kOpBelow : kOpAbove, equal, descending),
            [&] {
                std::string where;
                for (size_t i = 0; i < equal; ++i) {
                    where += std::string(i ? " AND " : "") + m_def.columns[columns[i]].name + " = ?";
                }
                where += equal ? " AND " : "";
                where += (equal < columns.size() ? m_def.columns[columns[equal]].name : "rowid") +
                         std::string(descending ? " < ?" : " > ?");
                return m_selectList + " WHERE " + where + OrderCondition(order, " AND ") + " ORDER BY " +
                       OrderColumns(order, descending ? " DESC" : " ASC");
            },
            cursor.m_read);
        current.erase(current.begin() + static_cast<std::ptrdiff_t>(equal) + 1, current.end());
        Fetch(cursor, statement, current);
        if (cursor.m_ok || cursor.m_errorCode != kCursorScanComplete) return;
    }
    cursor.m_ok = false;
    cursor.m_errorCode = kCursorScanComplete;
}

bool CTreeTableBase::StepLive(CTreeCursorBase& cursor) {
    auto* statement = static_cast<Statement*>(cursor.m_live);
    cursor.m_live = nullptr;
    if (statement == nullptr || !m_store || statement->owner != cursor.m_serial ||
        cursor.m_liveEpoch != m_store->LiveEpoch() || cursor.m_liveChanges != m_store->ChangeCount()) {
        return false;
    }
    const int rc = sqlite3_step(statement->stmt);
    if (rc == SQLITE_ROW) {
        ReadRow(cursor, statement->stmt);
        cursor.m_live = statement;
        return true;
    }
    sqlite3_reset(statement->stmt);
    statement->owner = 0;
    if (rc == SQLITE_DONE && cursor.m_within != 0 && statement == cursor.m_withinStatement) {
        // The search's statement read every row of the key the cursor stays within.
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorScanComplete;
        return true;
    }
    if (rc == SQLITE_DONE) return false;  // the rest of the order lies beyond this statement's rows
    Fail(cursor, IDX_HERE);
    return true;
}

void CTreeTableBase::ReadRow(CTreeCursorBase& cursor, sqlite3_stmt* stmt) { ReadRowFrom(cursor, StatementColumns{stmt}); }

void CTreeTableBase::ReadUnread(CTreeCursorBase& cursor) {
    const uint64_t unread = cursor.m_unread;
    cursor.m_unread = 0;
    if (!cursor.m_ok) return;
    Statement* statement = m_store ? StatementFor(StatementKey(kRowStatement), [&] { return m_selectList + " WHERE rowid = ?"; })
                                   : nullptr;
    if (statement == nullptr) return Fail(cursor, IDX_HERE);
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    sqlite3_bind_int64(stmt, 1, cursor.m_rowId);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        // Nothing was changed on the copy (a change reads the unread columns first), and the
        // columns read before hold the same row: the whole row is read over them, with what each
        // stored value needs of the others.
        const uint64_t read = cursor.m_read;
        cursor.m_read = ~uint64_t{0};
        ReadRow(cursor, stmt);
        cursor.m_read = read | unread;
    } else if (rc == SQLITE_DONE) {
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorFailed;
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Table [%s] holds no row [%lld] any more",
                                              m_tableName.c_str(), static_cast<long long>(cursor.m_rowId));
    } else {
        Fail(cursor, IDX_HERE);
    }
    sqlite3_reset(stmt);
}

void CTreeTableBase::Fail(CTreeCursorBase& cursor, const FXCodeLocation& where) {
    cursor.m_ok = false;
    cursor.m_errorCode = kCursorFailed;
    m_lastError = m_store->SqlError(where, m_tableName.c_str());
}

void CTreeTableBase::Fetch(CTreeCursorBase& cursor, Statement* statement, const std::vector<KeyValue>& key) {
    cursor.m_live = nullptr;
    if (!m_store) {
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorFailed;
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Table [%s] is not open", m_def.suffix);
        return;
    }
    if (statement == nullptr) return Fail(cursor, IDX_HERE);
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    const std::vector<int> noColumns;
    const std::vector<int>& columns = cursor.m_order >= 0 ? m_def.orders[cursor.m_order].columns : noColumns;
    // The statement is reset: the key parts it was bound to before may change (and move) now.
    std::vector<std::string>& kept = statement->boundKeyBytes;
    if (kept.size() < key.size()) kept.resize(key.size());
    // A key one longer than the order's columns ends with the rowid.
    for (size_t i = 0; i < key.size(); ++i) {
        const ColumnType type = i < columns.size() ? m_def.columns[columns[i]].type : ColumnType::kInteger;
        BindKey(stmt, static_cast<int>(i) + 1, key[i], type, kept[i]);
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        ReadRow(cursor, stmt);
        if (m_store->HoldsSnapshot()) {
            // Left stepping for ++ until something else touches the connection.
            statement->owner = cursor.m_serial;
            cursor.m_live = statement;
            cursor.m_liveEpoch = m_store->LiveEpoch();
            cursor.m_liveChanges = m_store->ChangeCount();
            if (statement->keptInEpoch != cursor.m_liveEpoch) {
                statement->keptInEpoch = cursor.m_liveEpoch;
                m_store->KeepStepping(stmt);
            }
            return;
        }
    } else if (rc == SQLITE_DONE) {
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorScanComplete;
    } else {
        Fail(cursor, IDX_HERE);
    }
    sqlite3_reset(stmt);
}

int CTreeTableBase::SaveContext(CTreeCursorBase* cursor) {
    m_saved[cursor] = SavedState{cursor->m_values,  cursor->m_rowId,      cursor->m_ok,      cursor->m_errorCode,
                                 cursor->m_order,   cursor->m_descending, cursor->m_within,  cursor->m_changed,
                                 cursor->m_pending, cursor->m_unread};
    return 0;
}

namespace {

std::atomic<bool> g_failNextRestoreContext{false};

}  // namespace

void CTreeTableBase::FailNextRestoreContextForTests() { g_failNextRestoreContext.store(true); }

int CTreeTableBase::RestoreContext(CTreeCursorBase* cursor) {
    if (g_failNextRestoreContext.exchange(false)) return kCursorFailed;
    auto found = m_saved.find(cursor);
    if (found == m_saved.end()) return kCursorFailed;
    const SavedState& state = found->second;
    cursor->m_values = state.values;
    cursor->m_rowId = state.rowId;
    cursor->m_ok = state.ok;
    cursor->m_errorCode = state.errorCode;
    cursor->m_order = state.order;
    cursor->m_descending = state.descending;
    cursor->m_within = state.within;
    cursor->m_changed = state.changed;
    cursor->m_pending = state.pending;
    cursor->m_unread = state.unread;
    cursor->m_live = nullptr;  // ++ seeks from the restored row
    cursor->m_runChanges = -1;  // and a run order's ++ from every run
    return 0;
}

int CTreeTableBase::CloseContext(CTreeCursorBase* cursor) {
    m_saved.erase(cursor);
    return 0;
}

uint64_t CTreeTableBase::GetRecordCount() {
    int64_t count = 0;
    (void)FirstInteger(kCountStatement, "SELECT count(*) FROM ", count);
    return static_cast<uint64_t>(count);
}

uint64_t CTreeTableBase::GetHighestRowId() {
    int64_t highest = 0;
    (void)FirstInteger(kHighestRowIdStatement, kHighestRowIdSelect, highest);
    return static_cast<uint64_t>(highest);
}

bool CTreeTableBase::FirstInteger(int kind, const char* select, int64_t& value) {
    value = 0;
    if (!m_store) return false;
    Statement* statement = StatementFor(StatementKey(static_cast<StatementKind>(kind)),
                                        [&] { return std::string(select) + m_tableName; });
    if (statement == nullptr) return false;
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    const bool read = sqlite3_step(stmt) == SQLITE_ROW;
    if (read) value = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return read;
}

}  // namespace I2
