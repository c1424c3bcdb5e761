// The internals the table's own files share, and nothing else includes: the keys of the table's
// prepared statements, the statement texts and bindings its writes make, and its templates that make
// a statement or read a row. Callers include CTreeTable.h only. Thread rules: those of CTreeTable.h.
#pragma once

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "indexdb/CTreeTable.h"

namespace I2 {
namespace table_internal {

// Statement keys: the operation in the low byte, then its search order (+1: -1 is the row id), its
// comparison, the key parts bound and the direction.
enum StatementKind : uint64_t { kSearchStatement = 1, kNextStatement, kInsertStatement, kDeleteStatement, kCountStatement,
                                kHighestRowIdStatement, kRunsExistStatement, kRunBeforeStatement, kRunFromStatement,
                                kRunNoteStatement, kRowStatement, kSideKeepStatement, kSideForgetStatement,
                                kVisitStatement, kJoinedVisitStatement, kRunBoundsStatement, kIndexBoundsStatement,
                                kSetBitsStatement };

inline uint64_t StatementKey(StatementKind kind, int order = -1, int op = 0, size_t parts = 0, bool descending = false) {
    return kind | static_cast<uint64_t>(order + 1) << 8 | static_cast<uint64_t>(op) << 24 |
           static_cast<uint64_t>(parts) << 32 | static_cast<uint64_t>(descending) << 48;
}

// Whether the test fault (SetRowWriteFaultForTests) fails this write of a row of table.
bool RowWriteFaultFires(const std::string& table);

constexpr const char* kHighestRowIdSelect = "SELECT max(rowid) FROM ";

// How many ids past a new row a run is widened to: a job's next rows of the same value then fall
// inside it, so that the runs table is written once per this many rows, not once per row. A search
// reads at most this many rows of other values beyond a run's end.
constexpr int64_t kRunSlack = 512;

enum : int { kOpEqual = 0, kOpAtLeast, kOpAtMost, kOpAbove, kOpBelow };

// Cuts count rows into parts of 2^k rows, most at most, largest first, and calls write(first, part)
// for each, so that a few prepared texts serve every count; stops at the first write that answers
// false, and answers false then.
template <class Write>
bool WriteInPartsOfPowersOfTwo(size_t count, size_t most, Write write) {
    size_t written = 0;
    for (size_t part = most; part > 0; part /= 2) {
        for (; count - written >= part; written += part) {
            if (!write(written, part)) return false;
        }
    }
    return true;
}

inline std::string Placeholders(size_t count) {
    std::string text = "(";
    for (size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
    return text + ")";
}

// "<verb> INTO table (columns) VALUES (?, ...)", with rows rows of placeholders.
inline std::string InsertText(const char* verb, const std::string& table, const std::vector<ColumnDef>& columns,
                              size_t rows) {
    std::string sql = std::string(verb) + " INTO " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) sql += std::string(i ? ", " : "") + columns[i].name;
    sql += ") VALUES ";
    const std::string row = Placeholders(columns.size());
    for (size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + row;
    return sql;
}

// Binds the value a column stores; only the form the column's type binds is asked for.
template <typename Integer, typename Bytes>
void BindColumn(sqlite3_stmt* stmt, int index, const ColumnDef& column, Integer integer, Bytes bytes) {
    if (column.type == ColumnType::kInteger) {
        sqlite3_bind_int64(stmt, index, integer());
        return;
    }
    const std::string& value = bytes();
    if (column.type == ColumnType::kText) {
        sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_blob(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    }
}

}  // namespace table_internal

using namespace table_internal;

template <class Text>
CTreeTableBase::Statement* CTreeTableBase::StatementFor(uint64_t key, Text sql, uint64_t columns, bool readsHeld) {
    // Every statement of the table but its inserts may read rows held back: they are written first.
    if (readsHeld && (key & 0xff) != kInsertStatement && !WriteHeldRowsFirst()) return nullptr;
    const bool narrow = columns != ~uint64_t{0};
    if (!narrow) {
        auto found = m_statements.find(key);
        if (found != m_statements.end()) return &found->second;
    } else {
        auto found = m_narrowReads.find({key, columns});
        if (found != m_narrowReads.end()) return &found->second;
    }
    std::string text = sql();
    // The texts that begin with the select list are made with every column; a narrow read selects
    // its own. Other texts name the columns they read themselves.
    if (narrow && text.compare(0, m_selectList.size(), m_selectList) == 0) {
        text.replace(0, m_selectList.size(), SelectList(columns));
    }
    sqlite3_stmt* stmt = m_store->PrepareOwned(text);
    if (stmt == nullptr) {
        m_lastError = m_store->SqlError(IDX_HERE, "prepare");
        return nullptr;
    }
    if (narrow) return &m_narrowReads.emplace(std::make_pair(key, columns), Statement{stmt}).first->second;
    return &m_statements.emplace(key, Statement{stmt}).first->second;
}

template <class Source>
void CTreeTableBase::ReadRowFrom(CTreeCursorBase& cursor, const Source& source) {
    cursor.m_rowId = source.Integer(0);
    cursor.m_pending = 0;
    cursor.m_unread = 0;
    const uint64_t read = cursor.m_read;
    const size_t count = m_def.columns.size();
    int col = 0;
    uint64_t left = count >= 64 ? read : read & ((uint64_t{1} << count) - 1);
    if (m_def.firstColumnIsRowId && (left & 1) != 0) {
        cursor.m_values[0].integer = cursor.m_rowId;
        left &= ~uint64_t{1};
    }
    // Only the columns read are visited, in column order (the order of the select list); a row
    // read for its integers alone (most walks) tests no column's type.
    if ((left & m_byteColumns) == 0) {
        for (; left != 0; left &= left - 1) cursor.m_values[std::countr_zero(left)].integer = source.Integer(++col);
    }
    for (; left != 0; left &= left - 1) {
        const int i = std::countr_zero(left);
        auto& value = cursor.m_values[i];
        ++col;
        if ((m_byteColumns >> i & 1) == 0) {
            value.integer = source.Integer(col);
        } else {
            value.bytes.assign(source.Bytes(col));
        }
    }
    const SelfTaggedColumnDef& tagged = m_def.selfTagged;
    if (tagged.column >= 0 && (read & (uint64_t{1} << tagged.column)) != 0) {
        auto& value = cursor.m_values[tagged.column].integer;
        value = tagged.Read(value, cursor.m_values[tagged.ownerColumn].integer);
    }
    // Before the usually equal columns: the width-kept one may be their base.
    const WidthKeptColumnDef& wide = m_def.widthKept;
    if (m_keepsWidth && (read & (uint64_t{1} << wide.column)) != 0) {
        auto& value = cursor.m_values[wide.column].integer;
        value = wide.Read(value, cursor.m_values[wide.flagsColumn].integer);
    }
    if (m_storesAgainstBases && (read & m_usuallyEqualColumns) != 0) {
        for (const UsuallyEqualColumnDef& equal : m_def.usuallyEqual) {
            if ((read & (uint64_t{1} << equal.column)) == 0) continue;
            auto& value = cursor.m_values[equal.column].integer;
            value = UsuallyEqualColumnDef::Read(value, cursor.m_values[equal.baseColumn].integer);
        }
    }
    const int derived = m_def.derived.column;
    if (m_storesDerived && (read & (uint64_t{1} << derived)) != 0) {
        if (ReadStoredBytes(cursor.m_values[derived].bytes)) cursor.m_pending |= uint64_t{1} << derived;
    }
    // The row's columns are read as stored, each against the others; a value kept aside then
    // stands for the row's own.
    const int side = m_def.sideKept.column;
    const bool readsSide = !m_sideTable.empty() && (read & (uint64_t{1} << side)) != 0;
    if (readsSide && !source.IsNull(col + 1)) {
        cursor.m_values[side].integer = source.Integer(col + 1);
    }
    cursor.m_changed = 0;
    cursor.m_ok = true;
    cursor.m_errorCode = 0;
}

}  // namespace I2
