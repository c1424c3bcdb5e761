#include "indexdb/IndexTableColumns.h"

#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "indexdb/IndexTables.h"
#include "indexdb/VersionRowGuids.h"

namespace I2 {

namespace {

// A folder's children lie in runs of ids: the rows of other folders between two of them (a
// subfolder's items written among its parent's) that a search steps over before a run is cut.
constexpr int64_t kParentRunGap = 32;

// The rows of the mount-point order. Few items of any index are mount points (most indexes have
// none), so the order costs the rows of the others nothing, and a restore learns the mount points
// without reading every version.
const char* MountPointCondition() {
    static const std::string condition = "(flags & " + std::to_string(VersionFlags::kMountPoint) + ") != 0";
    return condition.c_str();
}

constexpr bool kFoldsCase = true;
constexpr bool kExactCase = false;

// What a table's description may say of its orders and columns. Columns are taken as the table's
// own Column enumerators only: an int (a position) or another row's column does not convert.
template <class Column>
struct TableDescription {
    static constexpr bool kRowIdFirst = true;
    static constexpr bool kNoRowId = false;

    static SearchOrderDef Plain() { return SearchOrderDef{}; }
    static SearchOrderDef Unique() {
        SearchOrderDef form;
        form.unique = true;
        return form;
    }
    static SearchOrderDef Where(const char* condition) {
        SearchOrderDef form;
        form.where = condition;
        return form;
    }
    static SearchOrderDef IdRuns() {
        SearchOrderDef form;
        form.servedByIdRuns = true;
        return form;
    }
    static SearchOrderDef ExactIdRuns(int64_t gap) {
        SearchOrderDef form = IdRuns();
        form.exactRunGap = gap;
        return form;
    }
    // The order's place in the definition is its enumerator's: both are counted over the same lines.
    static void AddOrder(TableDef& def, const char* name, SearchOrderDef form, std::initializer_list<Column> columns) {
        form.name = name;
        form.columns.assign(columns.begin(), columns.end());
        def.orders.push_back(std::move(form));
    }

    static SelfTaggedColumnDef SelfTagged(Column column, Column owner, int64_t tag) { return {column, owner, tag}; }
    static UsuallyEqualColumnDef UsuallyEqual(Column column, Column base, const char* storedName) {
        return {column, base, storedName};
    }
    static DerivedBytesColumnDef Derived(Column column, std::initializer_list<Column> from) {
        return {column, std::vector<int>(from.begin(), from.end())};
    }
    static WidthKeptColumnDef WidthKept(Column column, Column flags, int64_t flag, const char* storedName) {
        return {column, flags, flag, storedName};
    }
    static SideKeptColumnDef SideKept(Column column, Column flags, int64_t flag, const char* sideSuffix) {
        return {column, flags, flag, sideSuffix};
    }
    static void AddForm(TableDef& def, SelfTaggedColumnDef form) { def.selfTagged = form; }
    static void AddForm(TableDef& def, UsuallyEqualColumnDef form) { def.usuallyEqual.push_back(form); }
    static void AddForm(TableDef& def, DerivedBytesColumnDef form) { def.derived = std::move(form); }
    static void AddForm(TableDef& def, WidthKeptColumnDef form) { def.widthKept = form; }
    static void AddForm(TableDef& def, SideKeptColumnDef form) { def.sideKept = form; }
};

// ---- Each row's columns, as SQLite stores them.
#define IDX_ROW(Row) constexpr ColumnDef k##Row##ColumnDefs[] = {
#define IDX_INT(column, sqlName, Accessor, Type) {sqlName, ColumnType::kInteger},
#define IDX_BLOB(column, sqlName, Accessor) {sqlName, ColumnType::kBlob},
#define IDX_TEXT(column, sqlName, Accessor, textCase) {sqlName, ColumnType::kText, textCase},
#define IDX_ROW_END() \
    };
#include "indexdb/IndexTables.def"

}  // namespace

// ---- Each table's definition. Its lines are read inside a class that sees the row's Column and
// the table's Order enumerators by their names.
#define IDX_TABLE(Table, Row, suffix, rowId)                                                           \
    TableDef Table##Orders::Definition() {                                                             \
        struct Description : Row##ColumnIds, Table##Orders, TableDescription<Row##ColumnIds::Column> { \
            static TableDef Make() {                                                                   \
                TableDef def{suffix,                                                                   \
                             {std::begin(k##Row##ColumnDefs), std::end(k##Row##ColumnDefs)},           \
                             rowId,                                                                    \
                             {}};
#define IDX_ORDER(order, indexName, form, ...) AddOrder(def, indexName, form, {__VA_ARGS__});
#define IDX_COLUMN_FORM(form) AddForm(def, form);
#define IDX_TABLE_END()         \
    return def;                 \
    }                           \
    };                          \
    return Description::Make(); \
    }
#include "indexdb/IndexTables.def"

}  // namespace I2
