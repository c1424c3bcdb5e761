#include "indexdb/CTreeTable.h"

#include <sqlite3.h>

#include "indexdb/IndexStore.h"

namespace I2 {

CTreeCursorBase::CTreeCursorBase(CTreeTableBase* table)
    : m_table(table), m_values(table->GetDef().columns.size()) {}

void CTreeCursorBase::Reset() {
    for (auto& value : m_values) {
        value.integer = 0;
        value.bytes.clear();
    }
    m_rowId = 0;
    m_ok = false;
    m_errorCode = kCursorScanComplete;
}

CTreeCursorBase& CTreeCursorBase::operator++() {
    if (m_ok) m_table->Next(*this);
    return *this;
}

int CTreeCursorBase::UpdateRecord() { return m_table->UpdateRecord(*this); }
int CTreeCursorBase::DeleteRecord() { return m_table->DeleteRecord(*this); }

std::string CTreeCursorBase::ToString() const {
    std::string text = m_table->GetTableName() + "{";
    const auto& columns = m_table->GetDef().columns;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) text += ", ";
        text += columns[i].name;
        text += "=";
        if (columns[i].type == ColumnType::kInteger) {
            text += std::to_string(m_values[i].integer);
        } else if (columns[i].type == ColumnType::kText) {
            text += "\"" + m_values[i].bytes + "\"";
        } else {
            text += std::to_string(m_values[i].bytes.size()) + "B";
        }
    }
    return text + "}";
}

CTreeTableBase::CTreeTableBase(const TableDef& def) : m_def(def) {}

KeskError CTreeTableBase::Attach(std::shared_ptr<IndexStore> store, int64_t viewNumber, bool caseSensitive,
                                 bool create) {
    m_tableName = TableNameInView(viewNumber);
    m_store = std::move(store);
    m_selectList = "SELECT rowid";
    for (const ColumnDef& column : m_def.columns) m_selectList += std::string(", ") + column.name;
    m_selectList += " FROM " + m_tableName;
    m_insertSql = "INSERT INTO " + m_tableName + " (";
    for (size_t i = 0; i < m_def.columns.size(); ++i) m_insertSql += std::string(i ? ", " : "") + m_def.columns[i].name;
    m_insertSql += ") VALUES (";
    for (size_t i = 0; i < m_def.columns.size(); ++i) m_insertSql += i ? ", ?" : "?";
    m_insertSql += ")";
    if (!create) return KeskError();
    std::string sql = "CREATE TABLE IF NOT EXISTS " + m_tableName + " (";
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        const ColumnDef& column = m_def.columns[i];
        if (i) sql += ", ";
        sql += column.name;
        if (i == 0 && m_def.firstColumnIsRowId) {
            sql += " INTEGER PRIMARY KEY";
            continue;
        }
        sql += column.type == ColumnType::kInteger ? " INTEGER NOT NULL DEFAULT 0"
               : column.type == ColumnType::kText  ? " TEXT NOT NULL DEFAULT ''"
                                                   : " BLOB NOT NULL DEFAULT x''";
        if (column.foldsCase && !caseSensitive) sql += " COLLATE NOCASE";
    }
    sql += ");";
    for (const SearchOrderDef& order : m_def.orders) {
        if (m_def.firstColumnIsRowId && order.columns.size() == 1 && order.columns[0] == 0) continue;
        sql += std::string("CREATE ") + (order.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + m_tableName +
               "_" + order.name + " ON " + m_tableName + "(";
        for (size_t i = 0; i < order.columns.size(); ++i) {
            if (i) sql += ", ";
            sql += m_def.columns[order.columns[i]].name;
        }
        sql += ");";
    }
    KeskError err = m_store->Execute(sql);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void CTreeTableBase::Detach() {
    m_store.reset();
    m_saved.clear();
}

std::string CTreeTableBase::SelectList() const { return m_selectList; }

std::string CTreeTableBase::OrderColumns(int order, const char* direction) const {
    std::string text;
    if (order >= 0) {
        for (int column : m_def.orders[order].columns) {
            text += m_def.columns[column].name;
            text += direction;
            text += ", ";
        }
    }
    return text + "rowid" + direction;
}

namespace {

std::string KeyTuple(const TableDef& def, int order, size_t parts, bool withRowId) {
    std::string text = "(";
    for (size_t i = 0; i < parts; ++i) {
        if (i) text += ", ";
        text += def.columns[def.orders[order].columns[i]].name;
    }
    if (withRowId) text += parts ? ", rowid" : "rowid";
    return text + ")";
}

std::string Placeholders(size_t count) {
    std::string text = "(";
    for (size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
    return text + ")";
}

void BindKey(sqlite3_stmt* stmt, int index, const KeyValue& value, ColumnType type) {
    if (value.isInteger) {
        sqlite3_bind_int64(stmt, index, value.integer);
    } else if (type == ColumnType::kText) {
        sqlite3_bind_text(stmt, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_blob(stmt, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
    }
}

}  // namespace

void CTreeTableBase::Search(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, int comparator) {
    cursor.m_order = order;
    size_t parts = std::min(key.size(), m_def.orders[order].columns.size());
    const char* op = ">=";
    cursor.m_descending = false;
    switch (comparator) {
        case kCompareExact: op = "="; break;
        case kCompareNextUp: op = ">="; break;
        case kCompareFirstPart: op = "="; parts = std::min<size_t>(parts, 1); break;
        case kCompareNextDown: op = "<="; cursor.m_descending = true; break;
        default:
            cursor.m_ok = false;
            cursor.m_errorCode = kCursorFailed;
            m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown comparator [%d] on [%s]", comparator,
                                                  m_tableName.c_str());
            return;
    }
    std::string sql = SelectList();
    if (parts) sql += " WHERE " + KeyTuple(m_def, order, parts, false) + " " + op + " " + Placeholders(parts);
    sql += " ORDER BY " + OrderColumns(order, cursor.m_descending ? " DESC" : " ASC") + " LIMIT 1";
    std::vector<KeyValue> bound(key.begin(), key.begin() + parts);
    Fetch(cursor, sql, bound);
}

void CTreeTableBase::ScanOrder(CTreeCursorBase& cursor, int order, int direction) {
    cursor.m_order = order;
    cursor.m_descending = direction != 0;
    std::string sql = SelectList() + " ORDER BY " + OrderColumns(order, cursor.m_descending ? " DESC" : " ASC") +
                      " LIMIT 1";
    Fetch(cursor, sql, {});
}

int CTreeTableBase::Scan(CTreeCursorBase& cursor) {
    ScanOrder(cursor, -1, 0);
    return cursor.m_ok ? 0 : cursor.m_errorCode;
}

// The row after the cursor's in its search order. A single row-value comparison over the whole key
// plus rowid lets SQLite seek only on the key's columns and then walk every row of an equal key, so a
// scan over many rows sharing a key (all versions of one image) became quadratic. Instead ask level by
// level: same key and a later rowid; then same leading columns and a later next column; and so on.
// Each query is one index seek.
void CTreeTableBase::Next(CTreeCursorBase& cursor) {
    const std::vector<int> noColumns;
    const std::vector<int>& columns = cursor.m_order >= 0 ? m_def.orders[cursor.m_order].columns : noColumns;
    const char* step = cursor.m_descending ? " < ?" : " > ?";
    const std::string orderBy =
        " ORDER BY " + OrderColumns(cursor.m_order, cursor.m_descending ? " DESC" : " ASC") + " LIMIT 1";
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
    for (size_t equal = columns.size() + 1; equal-- > 0;) {
        std::string where;
        for (size_t i = 0; i < equal; ++i) where += std::string(i ? " AND " : "") + m_def.columns[columns[i]].name + " = ?";
        where += equal ? " AND " : "";
        where += (equal < columns.size() ? m_def.columns[columns[equal]].name : "rowid") + std::string(step);
        std::vector<KeyValue> bound(current.begin(), current.begin() + equal + 1);
        Fetch(cursor, SelectList() + " WHERE " + where + orderBy, bound);
        if (cursor.m_ok || cursor.m_errorCode != kCursorScanComplete) return;
    }
}

void CTreeTableBase::Fail(CTreeCursorBase& cursor, const FXCodeLocation& where) {
    cursor.m_ok = false;
    cursor.m_errorCode = kCursorFailed;
    m_lastError = m_store->SqlError(where, m_tableName.c_str());
}

void CTreeTableBase::Fetch(CTreeCursorBase& cursor, const std::string& sql, const std::vector<KeyValue>& key) {
    if (!m_store) {
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorFailed;
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Table [%s] is not open", m_def.suffix);
        return;
    }
    sqlite3_stmt* stmt = nullptr;
    if (m_store->Prepare(sql, stmt).IsError()) return Fail(cursor, IDX_HERE);
    int index = 1;
    const std::vector<int> noColumns;
    const std::vector<int>& columns = cursor.m_order >= 0 ? m_def.orders[cursor.m_order].columns : noColumns;
    // A key one longer than the order's columns ends with the rowid.
    for (size_t i = 0; i < key.size(); ++i) {
        BindKey(stmt, index++, key[i], i < columns.size() ? m_def.columns[columns[i]].type : ColumnType::kInteger);
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        cursor.m_rowId = sqlite3_column_int64(stmt, 0);
        for (size_t i = 0; i < m_def.columns.size(); ++i) {
            auto& value = cursor.m_values[i];
            int col = static_cast<int>(i) + 1;
            if (m_def.columns[i].type == ColumnType::kInteger) {
                value.integer = sqlite3_column_int64(stmt, col);
            } else {
                const void* data = sqlite3_column_blob(stmt, col);
                int size = sqlite3_column_bytes(stmt, col);
                value.bytes.assign(static_cast<const char*>(data ? data : ""), static_cast<size_t>(size));
            }
        }
        cursor.m_ok = true;
        cursor.m_errorCode = 0;
    } else if (rc == SQLITE_DONE) {
        cursor.m_ok = false;
        cursor.m_errorCode = kCursorScanComplete;
    } else {
        Fail(cursor, IDX_HERE);
    }
    sqlite3_reset(stmt);
}

namespace {

void BindColumn(sqlite3_stmt* stmt, int index, const ColumnDef& column, int64_t integer, const std::string& bytes) {
    if (column.type == ColumnType::kInteger) {
        sqlite3_bind_int64(stmt, index, integer);
    } else if (column.type == ColumnType::kText) {
        sqlite3_bind_text(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
}

}  // namespace

int CTreeTableBase::AddRecord(CTreeCursorBase& record) {
    m_lastError = KeskError();
    if (!m_store) return kCursorFailed;
    sqlite3_stmt* stmt = nullptr;
    if (m_store->Prepare(m_insertSql, stmt).IsError()) {
        m_lastError = m_store->SqlError(IDX_HERE, "prepare insert");
        return kCursorFailed;
    }
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        const auto& value = record.m_values[i];
        if (i == 0 && m_def.firstColumnIsRowId && value.integer == 0) {
            sqlite3_bind_null(stmt, 1);  // let SQLite assign the next id
            continue;
        }
        BindColumn(stmt, static_cast<int>(i) + 1, m_def.columns[i], value.integer, value.bytes);
    }
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE) {
        record.m_rowId = sqlite3_last_insert_rowid(m_store->Handle());
        if (m_def.firstColumnIsRowId) record.m_values[0].integer = record.m_rowId;
        return kAddRecordAdded;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return kAddRecordKeyExists;
    m_lastError = m_store->SqlError(IDX_HERE, "insert");
    return kCursorFailed;
}

int CTreeTableBase::UpdateRecord(CTreeCursorBase& cursor) {
    if (!m_store || !cursor.m_ok) return kCursorFailed;
    std::string sql = "UPDATE " + m_tableName + " SET ";
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        sql += std::string(i ? ", " : "") + m_def.columns[i].name + " = ?";
    }
    sql += " WHERE rowid = ?";
    sqlite3_stmt* stmt = nullptr;
    if (m_store->Prepare(sql, stmt).IsError()) {
        m_lastError = m_store->SqlError(IDX_HERE, "prepare update");
        return kCursorFailed;
    }
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        BindColumn(stmt, static_cast<int>(i) + 1, m_def.columns[i], cursor.m_values[i].integer,
                   cursor.m_values[i].bytes);
    }
    sqlite3_bind_int64(stmt, static_cast<int>(m_def.columns.size()) + 1, cursor.m_rowId);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE) {
        if (m_def.firstColumnIsRowId) cursor.m_rowId = cursor.m_values[0].integer;
        return 0;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return kAddRecordKeyExists;
    m_lastError = m_store->SqlError(IDX_HERE, "update");
    return kCursorFailed;
}

int CTreeTableBase::DeleteRecord(CTreeCursorBase& cursor) {
    if (!m_store || !cursor.m_ok) return kCursorFailed;
    sqlite3_stmt* stmt = nullptr;
    if (m_store->Prepare("DELETE FROM " + m_tableName + " WHERE rowid = ?", stmt).IsError()) return kCursorFailed;
    sqlite3_bind_int64(stmt, 1, cursor.m_rowId);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? 0 : kCursorFailed;
}

int CTreeTableBase::SaveContext(CTreeCursorBase* cursor) {
    m_saved[cursor] = SavedState{cursor->m_values, cursor->m_rowId, cursor->m_ok, cursor->m_errorCode,
                                 cursor->m_order, cursor->m_descending};
    return 0;
}

int CTreeTableBase::RestoreContext(CTreeCursorBase* cursor) {
    auto found = m_saved.find(cursor);
    if (found == m_saved.end()) return kCursorFailed;
    const SavedState& state = found->second;
    cursor->m_values = state.values;
    cursor->m_rowId = state.rowId;
    cursor->m_ok = state.ok;
    cursor->m_errorCode = state.errorCode;
    cursor->m_order = state.order;
    cursor->m_descending = state.descending;
    return 0;
}

int CTreeTableBase::CloseContext(CTreeCursorBase* cursor) {
    m_saved.erase(cursor);
    return 0;
}

KeskError TableFailure(const FXCodeLocation& where, CTreeTableBase& table, const char* what) {
    KeskError err = table.GetLastError();
    if (err.IsError()) return FXErrorUtil::Push(err, where);
    return FXErrorUtil::ErrorErrNo(where, 5, "Failed to %s in [%s]", what, table.GetTableName().c_str());
}

uint64_t CTreeTableBase::GetRecordCount() {
    if (!m_store) return 0;
    sqlite3_stmt* stmt = nullptr;
    if (m_store->Prepare("SELECT count(*) FROM " + m_tableName, stmt).IsError()) return 0;
    uint64_t count = sqlite3_step(stmt) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)) : 0;
    sqlite3_reset(stmt);
    return count;
}

}  // namespace I2
