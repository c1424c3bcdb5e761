// The columns and search orders of the views' tables, as IndexTables.def describes them once. For
// each row form Row: Row##ColumnIds holds its Column enum (the columns in stored order) and
// Row##Columns is a cursor base with a typed getter and setter per column, on the cursor's copy.
// For each table: Table##Orders holds its Order enum (its search orders in the order listed) and
// Definition(), the TableDef the table is made with (IndexTableColumns.cpp). A table's cursor
// derives from its row's Columns and the table from its Orders (IndexTables.h, TableView.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "indexdb/CTreeTable.h"

namespace I2 {

// ---- Each row's Column enum.
#define IDX_ROW(Row)        \
    struct Row##ColumnIds { \
        enum Column {
#define IDX_INT(column, sqlName, Accessor, Type) column,
#define IDX_BLOB(column, sqlName, Accessor) column,
#define IDX_TEXT(column, sqlName, Accessor, textCase) column,
#define IDX_ROW_END() \
    };                \
    };
#include "indexdb/IndexTables.def"

// ---- Each row's cursor base: its typed accessors.
#define IDX_BYTES_ACCESSORS(column, Accessor)                                 \
    const std::string& Get##Accessor() const { return GetBytes(column); }     \
    void Set##Accessor(const std::string& value) { SetBytes(column, value); } \
    void Set##Accessor(std::string&& value) { SetBytes(column, std::move(value)); }
#define IDX_ROW(Row)                                                     \
    class Row##Columns : public CTreeCursorBase, public Row##ColumnIds { \
    public:                                                              \
        using CTreeCursorBase::CTreeCursorBase;
#define IDX_INT(column, sqlName, Accessor, Type)                             \
    Type Get##Accessor() const { return static_cast<Type>(GetInt(column)); } \
    void Set##Accessor(Type value) { SetInt(column, static_cast<int64_t>(value)); }
#define IDX_BLOB(column, sqlName, Accessor) IDX_BYTES_ACCESSORS(column, Accessor)
#define IDX_TEXT(column, sqlName, Accessor, textCase) IDX_BYTES_ACCESSORS(column, Accessor)
#define IDX_ROW_END() \
    };
#include "indexdb/IndexTables.def"
#undef IDX_BYTES_ACCESSORS

// ---- Each table's Order enum and its definition.
#define IDX_TABLE(Table, Row, suffix, rowId) \
    struct Table##Orders {                   \
        enum Order {
#define IDX_ORDER(order, indexName, form, ...) order,
#define IDX_TABLE_END()           \
    };                            \
    static TableDef Definition(); \
    };
#include "indexdb/IndexTables.def"

}  // namespace I2
