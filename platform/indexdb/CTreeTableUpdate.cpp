// CTreeTableBase: writing a cursor's changes over its row, deleting rows, and the values kept aside
// in the side table.
#include "indexdb/CTreeTable.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "indexdb/CTreeTableInternal.h"

namespace I2 {

// Writes only the columns the cursor's setters changed: a row whose indexed columns stay as they
// were leaves those indexes untouched, and a cursor nothing changed writes nothing.
int CTreeTableBase::UpdateRecord(CTreeCursorBase& cursor) { return UpdateRecordKeepingAside(cursor, nullptr); }

int CTreeTableBase::UpdateRecords(CTreeCursorBase& cursor, size_t count, const std::function<void(size_t)>& load) {
    std::vector<AsideValue> aside;
    for (size_t i = 0; i < count; ++i) {
        load(i);
        const int rc = UpdateRecordKeepingAside(cursor, &aside);
        if (rc != 0) return rc;
    }
    return KeepAsideValues(aside);
}

int CTreeTableBase::SetBitsOfRows(int column, int64_t bits, const std::vector<int64_t>& rowIds) {
    if (!m_store) return kCursorFailed;
    if (rowIds.empty()) return 0;
    const SideKeptColumnDef& side = m_def.sideKept;
    const WidthKeptColumnDef& wide = m_def.widthKept;
    if ((column == side.flagsColumn && side.Applies(bits)) || (column == wide.flagsColumn && wide.Applies(bits)) ||
        static_cast<size_t>(column) >= m_def.columns.size() || m_def.columns[column].type != ColumnType::kInteger) {
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Table [%s]: bits [%lld] of column [%d] cannot be set "
                                              "row by row", m_tableName.c_str(), static_cast<long long>(bits), column);
        return kCursorFailed;
    }
    if (table_internal::RowWriteFaultFires(m_tableName)) {
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Table [%s]: the row write failed", m_tableName.c_str());
        return kCursorFailed;
    }
    if (!WriteHeldRowsFirst()) return kCursorFailed;
    m_store->BeforeWrite();
    const std::string name = m_def.columns[column].name;
    // Ids in runs of consecutive values (the rows one job wrote) are set a run per statement, which
    // steps through the run's rows; the others in lists, each id sought on its own.
    std::vector<int64_t> ids(rowIds);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<int64_t> listed;
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (size_t first = 0; first < ids.size();) {
        size_t last = first;
        while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
        if (last - first + 1 >= kShortestRunOfBits) {
            runs.emplace_back(ids[first], ids[last]);
        } else {
            listed.insert(listed.end(), ids.begin() + static_cast<ptrdiff_t>(first),
                          ids.begin() + static_cast<ptrdiff_t>(last) + 1);
        }
        first = last + 1;
    }
    const auto step = [&](Statement* statement, const std::function<void(sqlite3_stmt*)>& bind) {
        if (statement == nullptr) return false;
        sqlite3_stmt* stmt = statement->stmt;
        sqlite3_reset(stmt);
        statement->owner = 0;
        sqlite3_bind_int64(stmt, 1, bits);
        bind(stmt);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc == SQLITE_DONE) return true;
        m_lastError = m_store->SqlError(IDX_HERE, "set bits of rows");
        return false;
    };
    const std::string update = "UPDATE " + m_tableName + " SET " + name + " = " + name + " | ?1 WHERE rowid ";
    for (const std::pair<int64_t, int64_t>& run : runs) {
        Statement* statement = StatementFor(StatementKey(kSetBitsStatement, column, 1),
                                            [&] { return update + "BETWEEN ?2 AND ?3"; });
        const bool written = step(statement, [&](sqlite3_stmt* stmt) {
            sqlite3_bind_int64(stmt, 2, run.first);
            sqlite3_bind_int64(stmt, 3, run.second);
        });
        if (!written) return kCursorFailed;
    }
    const bool written = WriteInPartsOfPowersOfTwo(listed.size(), kMostRowsPerBitsWrite, [&](size_t first, size_t part) {
        Statement* statement = StatementFor(StatementKey(kSetBitsStatement, column, 0, part),
                                            [&] { return update + "IN " + Placeholders(part); });
        return step(statement, [&](sqlite3_stmt* stmt) {
            for (size_t r = 0; r < part; ++r) sqlite3_bind_int64(stmt, static_cast<int>(r) + 2, listed[first + r]);
        });
    });
    return written ? 0 : kCursorFailed;
}

int CTreeTableBase::UpdateRecordKeepingAside(CTreeCursorBase& cursor, std::vector<AsideValue>* aside) {
    if (!m_store || !cursor.m_ok) return kCursorFailed;
    uint64_t changed = cursor.m_changed;
    if (changed == 0) return 0;
    if (table_internal::RowWriteFaultFires(m_tableName)) {
        m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Table [%s]: the row write failed", m_tableName.c_str());
        return kCursorFailed;
    }
    if (!WriteHeldRowsFirst()) return kCursorFailed;
    const int derived = m_def.derived.column;
    // Writing columns the derived value does not take leaves it, and its stored form, as they were:
    // the update neither writes it nor needs it read.
    bool derivedStays = m_storesDerived && (changed & (uint64_t{1} << derived)) == 0;
    for (int from : m_def.derived.fromColumns) {
        if (derivedStays && (changed & (uint64_t{1} << from)) != 0) {
            derivedStays = !DerivedValueTakes(cursor, from, cursor.m_read);
        }
    }
    // A self-tagged value is stored against its row's owner, a usually equal one against its base,
    // a derived one in a form its inputs decide: a change of either of a pair writes both.
    for (const auto& [column, other] : m_storedPairs) {
        if (derivedStays && column == derived) continue;
        const uint64_t pair = (uint64_t{1} << column) | (uint64_t{1} << other);
        if ((changed & pair) == 0) continue;
        if ((cursor.m_read & pair) != pair) {
            m_lastError = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Table [%s]: a cursor that did not read [%s] "
                                                  "and [%s] cannot change either", m_tableName.c_str(),
                                                  m_def.columns[column].name, m_def.columns[other].name);
            return kCursorFailed;
        }
        changed |= pair;
    }
    const SideKeptColumnDef& side = m_def.sideKept;
    const uint64_t sideBit = m_sideTable.empty() ? 0 : uint64_t{1} << side.column;
    bool forgetsSide = false;
    if ((changed & sideBit) != 0) {
        const bool isKeptAside = side.Applies(cursor.m_values[side.flagsColumn].integer);
        // Only the value of a row that keeps it aside: the row's page stays as it was, its columns
        // stored against its own value as before. A derived value that takes it goes in the row.
        const bool derivedTakes = m_storesDerived && (changed & (uint64_t{1} << m_def.derived.column)) != 0;
        if (isKeptAside && (cursor.m_changed & ~sideBit) == 0 && !derivedTakes) {
            m_store->BeforeWrite();
            if (aside != nullptr) {
                aside->emplace_back(cursor.m_rowId, cursor.m_values[side.column].integer);
            } else if (WriteSideValue(cursor, true) != 0) {
                return kCursorFailed;
            }
            cursor.m_changed = 0;
            return 0;
        }
        // The row takes the value as read: a value kept aside would hide a later one written in the row.
        forgetsSide = isKeptAside || (cursor.m_changed & (uint64_t{1} << side.flagsColumn)) != 0;
    }
    // The values held aside go first: rows are written in the order they were changed.
    if (aside != nullptr && !aside->empty()) {
        if (KeepAsideValues(*aside) != 0) return kCursorFailed;
        aside->clear();
    }
    m_store->BeforeWrite();
    auto found = m_updates.find(changed);
    if (found == m_updates.end()) {
        std::string sql = "UPDATE " + m_tableName + " SET ";
        bool first = true;
        for (size_t i = 0; i < m_def.columns.size(); ++i) {
            if ((changed & (uint64_t{1} << i)) == 0) continue;
            sql += std::string(first ? "" : ", ") + m_def.columns[i].name + " = ?";
            first = false;
        }
        sql += " WHERE rowid = ?";
        sqlite3_stmt* prepared = m_store->PrepareOwned(sql);
        if (prepared == nullptr) {
            m_lastError = m_store->SqlError(IDX_HERE, "prepare update");
            return kCursorFailed;
        }
        found = m_updates.emplace(changed, Statement{prepared}).first;
    }
    sqlite3_stmt* stmt = found->second.stmt;
    int index = 1;
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        if ((changed & (uint64_t{1} << i)) == 0) continue;
        BindColumn(
            stmt, index++, m_def.columns[i], [&] { return StoredInteger(cursor, i); },
            [&]() -> const std::string& { return StoredBytes(cursor, i); });
    }
    sqlite3_bind_int64(stmt, index, cursor.m_rowId);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE) {
        // A row moved to another id, or to another key of a unique order, voids what readers learnt
        // of the table's rows as an added or deleted one does.
        if ((m_def.firstColumnIsRowId && (changed & 1) != 0) || (changed & m_uniqueColumns) != 0) ++*m_rowWrites;
        if (m_def.firstColumnIsRowId) cursor.m_rowId = cursor.m_values[0].integer;
        if (forgetsSide && WriteSideValue(cursor, false) != 0) return kCursorFailed;
        cursor.m_changed = 0;
        KeskError err = NoteRuns(cursor, changed, 0);
        if (err.IsError()) {
            m_lastError = err.Push(IDX_HERE);
            return kCursorFailed;
        }
        return 0;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return kAddRecordKeyExists;
    m_lastError = m_store->SqlError(IDX_HERE, "update");
    return kCursorFailed;
}

int CTreeTableBase::DeleteRecord(CTreeCursorBase& cursor) {
    if (!m_store || !cursor.m_ok) return kCursorFailed;
    m_store->BeforeWrite();
    Statement* statement =
        StatementFor(StatementKey(kDeleteStatement), [&] { return "DELETE FROM " + m_tableName + " WHERE rowid = ?"; });
    if (statement == nullptr) return kCursorFailed;
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    sqlite3_bind_int64(stmt, 1, cursor.m_rowId);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return kCursorFailed;
    ++*m_rowWrites;
    // A row added later may take the id again: it must not find this row's value kept aside.
    if (!m_sideTable.empty() && WriteSideValue(cursor, false) != 0) return kCursorFailed;
    return 0;
}

int CTreeTableBase::WriteSideValue(CTreeCursorBase& cursor, bool keep) {
    if (keep) return KeepAsideValues({{cursor.m_rowId, cursor.m_values[m_def.sideKept.column].integer}});
    Statement* statement = StatementFor(StatementKey(kSideForgetStatement),
                                        [&] { return "DELETE FROM " + m_sideTable + " WHERE id = ?1"; });
    if (statement == nullptr) return kCursorFailed;
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    sqlite3_bind_int64(stmt, 1, cursor.m_rowId);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return 0;
    m_lastError = m_store->SqlError(IDX_HERE, "forget a value kept aside");
    return kCursorFailed;
}

int CTreeTableBase::KeepAsideValues(const std::vector<AsideValue>& values) {
    // A commit of a job of 1% rewrites the size of nearly every folder: a statement per folder cost
    // twice what its row's write does.
    const bool written = WriteInPartsOfPowersOfTwo(values.size(), kMostAsideValuesPerWrite, [&](size_t first,
                                                                                                 size_t part) {
        Statement* statement = StatementFor(StatementKey(kSideKeepStatement, -1, 0, part), [&] {
            std::string sql = "INSERT OR REPLACE INTO " + m_sideTable + " (id, value) VALUES ";
            for (size_t r = 0; r < part; ++r) sql += r ? ", (?, ?)" : "(?, ?)";
            return sql;
        });
        if (statement == nullptr) return false;
        sqlite3_stmt* stmt = statement->stmt;
        sqlite3_reset(stmt);
        statement->owner = 0;
        for (size_t r = 0; r < part; ++r) {
            sqlite3_bind_int64(stmt, static_cast<int>(2 * r) + 1, values[first + r].first);
            sqlite3_bind_int64(stmt, static_cast<int>(2 * r) + 2, values[first + r].second);
        }
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc == SQLITE_DONE) return true;
        m_lastError = m_store->SqlError(IDX_HERE, "keep a value aside");
        return false;
    });
    return written ? 0 : kCursorFailed;
}

}  // namespace I2
