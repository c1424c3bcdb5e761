#include "indexdb/CTreeTable.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <string_view>

#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// Tells cursors apart for the statements they step: an address may be reused by a later cursor.
uint64_t NextCursorSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

}  // namespace

CTreeCursorBase::CTreeCursorBase(CTreeTableBase* table)
    : m_table(table), m_values(table->GetDef().columns.size()), m_serial(NextCursorSerial()) {}

void CTreeCursorBase::Reset() {
    for (auto& value : m_values) {
        value.integer = 0;
        value.bytes.clear();
    }
    m_pending = 0;
    m_unread = 0;
    m_rowId = 0;
    m_ok = false;
    m_errorCode = kCursorScanComplete;
    m_changed = 0;
    m_live = nullptr;
}

void CTreeCursorBase::SetIntOfPartRow(int column, int64_t value) {
    if (m_unread != 0) ReadUnread();
    if (m_values[column].integer == value) return;
    if (m_pending != 0 && MayMoveDerived(column)) DeriveEvery();
    m_values[column].integer = value;
    m_changed |= uint64_t{1} << column;
}

void CTreeCursorBase::Derive(int column) const {
    m_pending &= ~(uint64_t{1} << column);
    m_table->DeriveBytes(*this, m_values[column].bytes);
}

void CTreeCursorBase::ReadUnread() const {
    // The row is the one the cursor is on: only its copy is completed.
    m_table->ReadUnread(const_cast<CTreeCursorBase&>(*this));
}

bool CTreeTableBase::DerivedValueTakes(const CTreeCursorBase&, int column, uint64_t) const {
    const std::vector<int>& from = m_def.derived.fromColumns;
    return std::find(from.begin(), from.end(), column) != from.end();
}

bool CTreeCursorBase::MayMoveDerived(int column) const {
    return m_table == nullptr || m_table->DerivedValueTakes(*this, column, m_read);
}

void CTreeCursorBase::DeriveEvery() const {
    for (size_t i = 0; i < m_values.size(); ++i) {
        if ((m_pending & (uint64_t{1} << i)) != 0) Derive(static_cast<int>(i));
    }
}

CTreeCursorBase& CTreeCursorBase::operator++() {
    if (m_ok) m_table->Next(*this);
    return *this;
}

void CTreeCursorBase::ReadOnlyColumns(std::initializer_list<int> columns) {
    m_wanted = 0;
    for (int column : columns) m_wanted |= uint64_t{1} << column;
}

int CTreeCursorBase::UpdateRecord() { return m_table->UpdateRecord(*this); }

int CTreeCursorBase::UpdateRecordKeepingAside(std::vector<std::pair<int64_t, int64_t>>& aside) {
    return m_table->UpdateRecordKeepingAside(*this, &aside);
}
int CTreeCursorBase::DeleteRecord() { return m_table->DeleteRecord(*this); }

std::string CTreeCursorBase::ToString() const {
    if (m_unread != 0) ReadUnread();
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

int64_t SelfTaggedColumnDef::Stored(int64_t value, int64_t owner) const {
    if (!Applies(owner)) return value;
    if (value == (owner | tag)) return 0;
    if (value == 0) return tag;
    return value;
}

int64_t SelfTaggedColumnDef::Read(int64_t stored, int64_t owner) const {
    if (!Applies(owner)) return stored;
    if (stored == 0) return owner | tag;
    if (stored == tag) return 0;
    return stored;
}

int64_t UsuallyEqualColumnDef::Stored(int64_t value, int64_t base) {
    // The base, 0 and 1 go round (base -> 0 -> 1 -> base); every other value stays.
    if (base == 0) return value;
    if (value == base) return 0;
    if (value == 0) return 1;
    if (value == 1) return base;
    return value;
}

int64_t UsuallyEqualColumnDef::Read(int64_t stored, int64_t base) {
    if (base == 0) return stored;
    if (stored == 0) return base;
    if (stored == 1) return 0;
    if (stored == base) return 1;
    return stored;
}

CTreeTableBase::CTreeTableBase(const TableDef& def)
    : m_def(def),
      m_hasRunOrders(std::any_of(def.orders.begin(), def.orders.end(),
                                 [](const SearchOrderDef& order) { return order.servedByIdRuns; })),
      m_hasUniqueOrders(
          std::any_of(def.orders.begin(), def.orders.end(), [](const SearchOrderDef& order) { return order.unique; })) {
    for (const SearchOrderDef& order : m_def.orders) {
        if (!order.unique) continue;
        for (int column : order.columns) m_uniqueColumns |= uint64_t{1} << column;
    }
    for (size_t order = 0; order < m_def.orders.size(); ++order) {
        if (m_def.orders[order].servedByIdRuns) m_runOrders.push_back(static_cast<int>(order));
    }
    m_lastKnownRuns.resize(m_def.orders.size());
    for (const UsuallyEqualColumnDef& equal : m_def.usuallyEqual) {
        m_usuallyEqualOwnNames.push_back(m_def.columns[equal.column].name);
        m_usuallyEqualColumns |= uint64_t{1} << equal.column;
    }
    for (size_t i = 0; i < m_def.columns.size() && i < 64; ++i) {
        if (m_def.columns[i].type != ColumnType::kInteger) m_byteColumns |= uint64_t{1} << i;
    }
    for (size_t i = 1; i < m_def.columns.size() && m_def.columns.size() <= 64; ++i) {
        (m_def.columns[i].type == ColumnType::kInteger ? m_heldIntegerColumns : m_heldByteColumns).push_back(i);
    }
    if (m_def.derived.column >= 0) m_derivedOwnName = m_def.columns[m_def.derived.column].name;
    if (m_def.widthKept.column >= 0) m_widthKeptOwnName = m_def.columns[m_def.widthKept.column].name;
}

KeskError CTreeTableBase::ChooseLayout(bool create, bool caseSensitive, char delimiter) {
    m_integersStoredAsTheyAre = 0;  // every column asks its kind until the layout is known
    m_storesAgainstBases = false;
    m_storesDerived = false;
    m_keepsWidth = false;
    m_sideTable.clear();
    m_madeNow = false;
    const DerivedBytesColumnDef& derived = m_def.derived;
    const WidthKeptColumnDef& wide = m_def.widthKept;
    if (derived.column >= 0) m_def.columns[derived.column].name = m_derivedOwnName;
    if (!m_def.usuallyEqual.empty() || derived.column >= 0 || wide.column >= 0 || m_def.sideKept.column >= 0) {
        // A table about to be made takes the new layout; one made already shows its layout by the
        // names of its columns.
        sqlite3_stmt* stmt = nullptr;
        KeskError err = m_store->Prepare("SELECT name FROM pragma_table_info(?1)", stmt);
        if (err.IsError()) return err.Push(IDX_HERE);
        sqlite3_bind_text(stmt, 1, m_tableName.c_str(), -1, SQLITE_TRANSIENT);
        bool made = false;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            made = true;
            const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
            if (!m_def.usuallyEqual.empty() && name == m_def.usuallyEqual[0].storedName) m_storesAgainstBases = true;
            if (wide.column >= 0 && name == wide.storedName) m_keepsWidth = true;
            if (derived.column >= 0 && TakeDerivedColumnName(name)) {
                m_storesDerived = true;
                m_derivedName = name;
            }
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) return m_store->SqlError(IDX_HERE, "read a table's layout");
        err = ChooseSideTable(made, create);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_madeNow = create && !made;
        if (!made) {
            m_storesAgainstBases = create;
            m_keepsWidth = create && wide.column >= 0;
            m_storesDerived = create && derived.column >= 0;
            if (m_storesDerived) {
                m_derivedName = DerivedColumnName(caseSensitive, delimiter);
                m_storesDerived = TakeDerivedColumnName(m_derivedName);
            }
        }
    }
    if (m_storesDerived) m_def.columns[derived.column].name = m_derivedName.c_str();
    m_storedPairs.clear();
    const SelfTaggedColumnDef& tagged = m_def.selfTagged;
    if (tagged.column >= 0) m_storedPairs.emplace_back(tagged.column, tagged.ownerColumn);
    for (size_t i = 0; i < m_def.usuallyEqual.size(); ++i) {
        const UsuallyEqualColumnDef& equal = m_def.usuallyEqual[i];
        m_def.columns[equal.column].name = m_storesAgainstBases ? equal.storedName : m_usuallyEqualOwnNames[i];
        if (m_storesAgainstBases) m_storedPairs.emplace_back(equal.column, equal.baseColumn);
    }
    if (wide.column >= 0) {
        m_def.columns[wide.column].name = m_keepsWidth ? wide.storedName : m_widthKeptOwnName;
        if (m_keepsWidth) m_storedPairs.emplace_back(wide.column, wide.flagsColumn);
    }
    // A row's flags tell whether its value is kept aside: a change of either writes both. First, so
    // that the columns stored against the value are written again with it: the row takes the value
    // kept aside in place of its own.
    if (!m_sideTable.empty()) {
        m_storedPairs.emplace(m_storedPairs.begin(), m_def.sideKept.column, m_def.sideKept.flagsColumn);
    }
    if (m_storesDerived) {
        for (int from : derived.fromColumns) m_storedPairs.emplace_back(derived.column, from);
    }
    const size_t columns = std::min<size_t>(m_def.columns.size(), 64);
    m_integersStoredAsTheyAre = ~m_byteColumns & (columns == 64 ? ~uint64_t{0} : (uint64_t{1} << columns) - 1);
    for (const auto& pair : m_storedPairs) m_integersStoredAsTheyAre &= ~(uint64_t{1} << pair.first);
    return KeskError();
}


KeskError CTreeTableBase::ChooseSideTable(bool made, bool create) {
    const SideKeptColumnDef& side = m_def.sideKept;
    if (side.column < 0) return KeskError();
    const std::string name = m_tableName + "_" + side.sideSuffix;
    bool keeps = create && !made;
    if (made) {
        sqlite3_stmt* stmt = nullptr;
        KeskError err = m_store->Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", stmt);
        if (err.IsError()) return err.Push(IDX_HERE);
        sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);  // the name is bound without a copy
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return m_store->SqlError(IDX_HERE, "find a side table");
        keeps = rc == SQLITE_ROW;
    }
    if (keeps) m_sideTable = name;
    return KeskError();
}

std::string CTreeTableBase::SideValueSelected(bool qualified) const {
    // A row without the flag has nothing kept aside: it costs no search of the side table.
    const SideKeptColumnDef& side = m_def.sideKept;
    return std::string(", CASE WHEN ") + (qualified ? m_tableName + "." : std::string()) +
           m_def.columns[side.flagsColumn].name + " & " + std::to_string(side.flag) + " THEN (SELECT value FROM " +
           m_sideTable + " WHERE id = " + m_tableName + ".rowid) END";
}

CTreeTableBase::~CTreeTableBase() { FinalizeStatements(); }

void CTreeTableBase::FinalizeStatements() {
    if (m_heldWorkNoted && m_store) {
        // Written while the statements are still there; a failure leaves the store's transaction
        // unable to commit.
        m_store->ForgetHeldRows(this);
        m_store->NoteHeldRowsFailure(WriteHeldRows());
    }
    if (m_statements.empty() && m_updates.empty() && m_narrowReads.empty()) return;
    // Whatever a cursor still steps is reset first: the store forgets its kept statements. The
    // statements were prepared through the store, which keeps them for a later table of a
    // reader's connection or finalizes them.
    m_store->ResetStepping();
    for (auto& entry : m_statements) m_store->GiveBack(entry.second.stmt);
    for (auto& entry : m_updates) m_store->GiveBack(entry.second.stmt);
    for (auto& entry : m_narrowReads) m_store->GiveBack(entry.second.stmt);
    m_statements.clear();
    m_updates.clear();
    m_narrowReads.clear();
    m_joinedVisitTable.clear();
    m_insertBound = 0;
}

KeskError CTreeTableBase::Attach(std::shared_ptr<IndexStore> store, int64_t viewNumber, bool caseSensitive,
                                 bool create, char delimiter) {
    FinalizeStatements();
    ForgetRuns(0);
    m_tableName = TableNameInView(viewNumber);
    m_store = std::move(store);
    m_rowWrites = m_store ? &m_store->RowWritesOf(m_tableName) : nullptr;
    Reattached();
    KeskError layoutErr = ChooseLayout(create, caseSensitive, delimiter);
    if (layoutErr.IsError()) return layoutErr.Push(IDX_HERE);
    m_selectList = SelectList(~uint64_t{0});
    if (!create) return KeskError();
    // The side table first: a reader that finds the table finds it too, and takes the same layout.
    std::string sql;
    if (!m_sideTable.empty()) {
        sql = "CREATE TABLE IF NOT EXISTS " + m_sideTable + " (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);";
    }
    if (m_madeNow) sql += CompanionTablesSql();
    sql += "CREATE TABLE IF NOT EXISTS " + m_tableName + " (";
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        const ColumnDef& column = m_def.columns[i];
        if (i) sql += ", ";
        sql += column.name;
        if (i == 0 && m_def.firstColumnIsRowId) {
            sql += " INTEGER PRIMARY KEY";
            continue;
        }
        // Every writer binds every column, never NULL: a NOT NULL check would cost SQLite a step per
        // column of every row written and find nothing. (Files made before keep theirs.)
        sql += column.type == ColumnType::kInteger ? " INTEGER DEFAULT 0"
               : column.type == ColumnType::kText  ? " TEXT DEFAULT ''"
                                                   : " BLOB DEFAULT x''";
        if (column.foldsCase && !caseSensitive) sql += " COLLATE NOCASE";
    }
    sql += ");";
    for (const SearchOrderDef& order : m_def.orders) {
        if (m_def.firstColumnIsRowId && order.columns.size() == 1 && order.columns[0] == 0) continue;
        if (order.servedByIdRuns) continue;
        sql += std::string("CREATE ") + (order.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + m_tableName +
               "_" + order.name + " ON " + m_tableName + "(";
        // SQLite ends every index entry with the row id: an order ending in the row-id column is
        // served as well without it, and each entry is the id's bytes smaller. (Files made before
        // keep their index with the column: both serve the same searches.)
        size_t indexed = order.columns.size();
        if (m_def.firstColumnIsRowId && !order.unique && indexed > 1 && order.columns[indexed - 1] == 0) --indexed;
        for (size_t i = 0; i < indexed; ++i) {
            if (i) sql += ", ";
            sql += m_def.columns[order.columns[i]].name;
        }
        sql += ")";
        if (order.where != nullptr) sql += std::string(" WHERE ") + order.where;
        sql += ";";
    }
    KeskError err = m_store->Execute(sql);
    if (err.IsSuccess()) err = EnsureRuns();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void CTreeTableBase::Detach() {
    FinalizeStatements();
    ForgetRuns(0);
    m_store.reset();
    m_rowWrites = nullptr;
    m_saved.clear();
    Reattached();
}

void CTreeTableBase::SetNotFound(CTreeCursorBase& cursor) {
    cursor.m_ok = false;
    cursor.m_errorCode = kCursorScanComplete;
    cursor.m_live = nullptr;
}

void CTreeTableBase::SetFailed(CTreeCursorBase& cursor, const KeskError& err) {
    cursor.m_ok = false;
    cursor.m_errorCode = kCursorFailed;
    cursor.m_live = nullptr;
    m_lastError = err;
}

std::string CTreeTableBase::ColumnNames(uint64_t columns, bool qualified) const {
    const std::string prefix = qualified ? ", " + m_tableName + "." : ", ";
    std::string text;
    for (size_t i = 0; i < m_def.columns.size(); ++i) {
        // A row-id column is the row id itself (ReadRow copies it): named again, SQLite would read
        // the id a second time from the index a search walks.
        if (i == 0 && m_def.firstColumnIsRowId) continue;
        if ((columns & (uint64_t{1} << i)) != 0) text += prefix + m_def.columns[i].name;
    }
    // Last, so that the row's own columns keep their places.
    if (!m_sideTable.empty() && (columns & (uint64_t{1} << m_def.sideKept.column)) != 0) {
        text += SideValueSelected(qualified);
    }
    return text;
}

std::string CTreeTableBase::SelectList(uint64_t columns) const {
    return "SELECT rowid" + ColumnNames(columns) + " FROM " + m_tableName;
}

uint64_t CTreeTableBase::ColumnsRead(const CTreeCursorBase& cursor, int order) const {
    const uint64_t all = m_def.columns.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_def.columns.size()) - 1;
    uint64_t columns = cursor.m_wanted;
    if (order >= 0) {
        for (int column : m_def.orders[order].columns) columns |= uint64_t{1} << column;
    }
    // A self-tagged value means nothing without its row's owner, a usually equal one nothing
    // without its base, a value kept wide or aside nothing without the flags that say so; and a
    // base read alone could be changed without the value stored against it.
    const SelfTaggedColumnDef& tagged = m_def.selfTagged;
    if (tagged.column >= 0 && (columns & (uint64_t{1} << tagged.column)) != 0) {
        columns |= uint64_t{1} << tagged.ownerColumn;
    }
    const bool basesAlone = cursor.m_basesAlone;
    const auto readTogether = [&columns, basesAlone](int column, int other) {
        const uint64_t pair = (uint64_t{1} << column) | (uint64_t{1} << other);
        const uint64_t needsPair = basesAlone ? uint64_t{1} << column : pair;
        if ((columns & needsPair) != 0) columns |= pair;
    };
    if (m_storesAgainstBases) {
        for (const UsuallyEqualColumnDef& equal : m_def.usuallyEqual) readTogether(equal.column, equal.baseColumn);
    }
    if (m_keepsWidth) readTogether(m_def.widthKept.column, m_def.widthKept.flagsColumn);
    if (!m_sideTable.empty()) readTogether(m_def.sideKept.column, m_def.sideKept.flagsColumn);
    // A derived value is derived from its row's other columns.
    if (m_storesDerived && (columns & (uint64_t{1} << m_def.derived.column)) != 0) {
        for (int from : m_def.derived.fromColumns) columns |= uint64_t{1} << from;
    }
    // A row-id column is the row id, which every read selects: read, it costs nothing, and a narrow
    // read by another order still names its row (left out, the column kept the last row's value).
    if (m_def.firstColumnIsRowId) columns |= 1;
    return (columns & all) == all ? ~uint64_t{0} : columns & all;
}

namespace {

// Statement keys: the operation in the low byte, then its search order (+1: -1 is the row id), its
// comparison, the key parts bound and the direction.
enum StatementKind : uint64_t { kSearchStatement = 1, kNextStatement, kInsertStatement, kDeleteStatement, kCountStatement,
                                kHighestRowIdStatement, kRunsExistStatement, kRunBeforeStatement, kRunFromStatement,
                                kRunNoteStatement, kRowStatement, kSideKeepStatement, kSideForgetStatement,
                                kVisitStatement, kJoinedVisitStatement, kRunBoundsStatement, kIndexBoundsStatement };

uint64_t StatementKey(StatementKind kind, int order = -1, int op = 0, size_t parts = 0, bool descending = false) {
    return kind | static_cast<uint64_t>(order + 1) << 8 | static_cast<uint64_t>(op) << 24 |
           static_cast<uint64_t>(parts) << 32 | static_cast<uint64_t>(descending) << 48;
}

constexpr const char* kOperators[] = {"=", ">=", "<=", ">", "<"};
constexpr const char* kHighestRowIdSelect = "SELECT max(rowid) FROM ";

// How many ids past a new row a run is widened to: a job's next rows of the same value then fall
// inside it, so that the runs table is written once per this many rows, not once per row. A search
// reads at most this many rows of other values beyond a run's end.
constexpr int64_t kRunSlack = 512;

// The keys per run of consecutive keys, on average, from which a visit of key rows reads a run at
// a time rather than seeking each key.
constexpr size_t kKeysPerRunToRead = 8;

// Whether run, the run an order met last (CTreeTableBase::LastKnownRun), is of value and holds id.
template <class LastRun>
bool LastRunHolds(const LastRun& run, int64_t value, int64_t id) {
    return run.valid && run.value == value && run.first <= id && id <= run.last;
}

enum : int { kOpEqual = 0, kOpAtLeast, kOpAtMost, kOpAbove, kOpBelow };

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

}  // namespace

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

std::string CTreeTableBase::OrderCondition(int order, const char* joiner) const {
    // The same text as the index's own condition, so that SQLite sees the index serves the query.
    if (order < 0 || m_def.orders[order].where == nullptr) return std::string();
    return joiner + std::string(m_def.orders[order].where);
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

// "<verb> INTO table (columns) VALUES (?, ...)", with rows rows of placeholders.
std::string InsertText(const char* verb, const std::string& table, const std::vector<ColumnDef>& columns,
                       size_t rows) {
    std::string sql = std::string(verb) + " INTO " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) sql += std::string(i ? ", " : "") + columns[i].name;
    sql += ") VALUES ";
    const std::string row = Placeholders(columns.size());
    for (size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + row;
    return sql;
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

namespace {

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

// A function's arguments holding the same, from the first.
struct ArgumentColumns {
    sqlite3_value** argv;
    int64_t Integer(int column) const { return sqlite3_value_int64(argv[column]); }
    bool IsNull(int column) const { return sqlite3_value_type(argv[column]) == SQLITE_NULL; }
    std::string_view Bytes(int column) const {
        const void* data = sqlite3_value_blob(argv[column]);
        const int size = sqlite3_value_bytes(argv[column]);
        return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
    }
};

constexpr const char* kRowVisitPointerType = "I2::CTreeTableBase::RowVisit";

}  // namespace

void CTreeTableBase::ReadRow(CTreeCursorBase& cursor, sqlite3_stmt* stmt) { ReadRowFrom(cursor, StatementColumns{stmt}); }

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

// What a statement of VisitIdRange hands its function, bound as a pointer: the walk's table,
// cursor and visitor (one of the two), and the first exception the visitor threw (none may cross
// into SQLite).
struct CTreeTableBase::RowVisit {
    CTreeTableBase* table;
    CTreeCursorBase* cursor;
    const std::function<bool(CTreeCursorBase&)>* visit;
    const std::function<bool(CTreeCursorBase&, const std::string_view*)>* visitJoined;
    std::exception_ptr thrown;
    // VisitKeyRows's: the visitor's wish to pass over the rest of a key (may be null), the column
    // of the key, and the key passed over since with the row id its passed rows lie below (when
    // passing).
    uint64_t* passBelow = nullptr;
    int keyColumn = -1;
    bool passing = false;
    int64_t passedKey = 0;
    uint64_t passedBelow = 0;
    bool stopped = false;  // the visitor ended the walk

    bool Passes(int64_t key, uint64_t rowId) const { return passing && key == passedKey && rowId < passedBelow; }
};

// idx_visit_row(visit, rowid, <the columns read>[, <the joined column>]): reads the row into the
// walk's cursor and hands it to the visitor; 1 (the row is the statement's result, which ends the
// walk) when the visitor ends the walk, else 0.
void CTreeTableBase::VisitRowFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* visit = static_cast<RowVisit*>(sqlite3_value_pointer(argv[0], kRowVisitPointerType));
    if (visit == nullptr) return sqlite3_result_error(context, "idx_visit_row called without its walk", -1);
    visit->table->ReadRowFrom(*visit->cursor, ArgumentColumns{argv + 1});
    // Whichever term SQLite asks first, a row of a key passed over never reaches the visitor.
    if (visit->passing && visit->Passes(visit->cursor->m_values[visit->keyColumn].integer,
                                        static_cast<uint64_t>(visit->cursor->m_rowId))) {
        return sqlite3_result_int(context, 0);
    }
    bool more = false;
    try {
        if (visit->visitJoined == nullptr) {
            more = (*visit->visit)(*visit->cursor);
        } else {
            const ArgumentColumns arguments{argv};
            const int last = argc - 1;
            const std::string_view joined = arguments.Bytes(last);
            more = (*visit->visitJoined)(*visit->cursor, arguments.IsNull(last) ? nullptr : &joined);
        }
    } catch (...) {
        visit->thrown = std::current_exception();
    }
    if (visit->passBelow != nullptr && *visit->passBelow != 0) {
        visit->passing = true;
        visit->passedKey = visit->cursor->m_values[visit->keyColumn].integer;
        visit->passedBelow = *visit->passBelow;
        *visit->passBelow = 0;
    }
    if (!more) visit->stopped = true;
    sqlite3_result_int(context, more ? 0 : 1);
}

// idx_visit_key(visit, key, rowid): 0 for a row the visitor passes over, else 1. It takes only the
// order's own column and the row id: SQLite answers it from the index, before it reads the row.
void CTreeTableBase::VisitKeyFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* visit = static_cast<RowVisit*>(sqlite3_value_pointer(argv[0], kRowVisitPointerType));
    if (visit == nullptr) return sqlite3_result_error(context, "idx_visit_key called without its walk", -1);
    const bool passed =
        visit->Passes(sqlite3_value_int64(argv[1]), static_cast<uint64_t>(sqlite3_value_int64(argv[2])));
    sqlite3_result_int(context, passed ? 0 : 1);
}

int CTreeTableBase::RegisterRowVisit(sqlite3* db) {
    const int rc = sqlite3_create_function_v2(db, "idx_visit_row", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                              VisitRowFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_create_function_v2(db, "idx_visit_key", 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                      VisitKeyFunction, nullptr, nullptr, nullptr);
}

bool CTreeTableBase::VisitIdRange(CTreeCursorBase& cursor, int order, uint64_t first, uint64_t last,
                                  const std::function<bool(CTreeCursorBase&)>& visit) {
    return VisitRange(cursor, order, first, last, nullptr, &visit, nullptr);
}

bool CTreeTableBase::VisitIdRange(CTreeCursorBase& cursor, int order, uint64_t first, uint64_t last,
                                  const JoinedBytes& joined,
                                  const std::function<bool(CTreeCursorBase&, const std::string_view*)>& visit) {
    return VisitRange(cursor, order, first, last, &joined, nullptr, &visit);
}

bool CTreeTableBase::VisitRange(CTreeCursorBase& cursor, int order, uint64_t first, uint64_t last,
                                const JoinedBytes* joined, const std::function<bool(CTreeCursorBase&)>* visit,
                                const std::function<bool(CTreeCursorBase&, const std::string_view*)>* visitJoined) {
    Adopt(cursor);
    cursor.m_order = order;
    cursor.m_descending = false;
    cursor.m_live = nullptr;
    if (!m_store) {
        Fetch(cursor, nullptr, {});
        return false;
    }
    if (joined != nullptr && joined->table->GetStore() != m_store.get()) {
        SetFailed(cursor, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Table [%s] is not read beside table [%s]: another file",
                                                  joined->table->GetTableName().c_str(), m_tableName.c_str()));
        return false;
    }
    cursor.m_read = ColumnsRead(cursor, order);
    const uint64_t read = cursor.m_read;
    Statement* statement = nullptr;
    if (joined == nullptr) {
        statement = StatementFor(
            StatementKey(kVisitStatement),
            [&] {
                return "SELECT rowid FROM " + m_tableName + " WHERE rowid BETWEEN ?1 AND ?2 AND idx_visit_row(?3, rowid" +
                       ColumnNames(read) + ")";
            },
            read);
    } else {
        // The joined statements of another table than the last one's are made again.
        const std::string& other = joined->table->GetTableName();
        if (other != m_joinedVisitTable) {
            // Each visit resets its statement: none of them is stepping.
            const auto giveBack = [this](auto& statements, auto keyOf) {
                for (auto at = statements.begin(); at != statements.end();) {
                    if ((keyOf(at->first) & 0xff) != kJoinedVisitStatement) {
                        ++at;
                        continue;
                    }
                    m_store->GiveBack(at->second.stmt);
                    at = statements.erase(at);
                }
            };
            giveBack(m_statements, [](uint64_t key) { return key; });
            giveBack(m_narrowReads, [](const std::pair<uint64_t, uint64_t>& key) { return key.first; });
            m_joinedVisitTable = other;
        }
        // A LEFT JOIN keeps this table's rows outside: each row costs one step of the joined
        // table's cursor when its key is the last one's next.
        statement = StatementFor(
            StatementKey(kJoinedVisitStatement, joined->keyColumn, 0, static_cast<size_t>(joined->column)),
            [&] {
                return "SELECT " + m_tableName + ".rowid FROM " + m_tableName + " LEFT JOIN " + other +
                       " AS joined ON joined.rowid = " + m_tableName + "." + m_def.columns[joined->keyColumn].name +
                       " WHERE " + m_tableName + ".rowid BETWEEN ?1 AND ?2 AND idx_visit_row(?3, " + m_tableName +
                       ".rowid" + ColumnNames(read, true) + ", joined." +
                       joined->table->GetDef().columns[joined->column].name + ")";
            },
            read);
    }
    if (statement == nullptr) {
        SetFailed(cursor, m_lastError);
        return false;
    }
    // The joined table's rows held back are read too.
    if (joined != nullptr) {
        KeskError err = m_store->WriteHeldRowsOf(joined->table->GetTableName());
        if (err.IsError()) {
            SetFailed(cursor, err.Push(IDX_HERE));
            return false;
        }
    }
    sqlite3_stmt* stmt = statement->stmt;
    sqlite3_reset(stmt);
    statement->owner = 0;
    sqlite3_bind_int64(stmt, 1, KeyValue(first).integer);
    sqlite3_bind_int64(stmt, 2, KeyValue(last).integer);
    RowVisit state{this, &cursor, visit, visitJoined, nullptr};
    return StepVisit(cursor, stmt, 3, state);
}

bool CTreeTableBase::StepVisit(CTreeCursorBase& cursor, sqlite3_stmt* stmt, int stateIndex, RowVisit& state) {
    sqlite3_bind_pointer(stmt, stateIndex, &state, kRowVisitPointerType, nullptr);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && state.thrown == nullptr) Fail(cursor, IDX_HERE);
    sqlite3_reset(stmt);
    sqlite3_bind_null(stmt, stateIndex);  // the walk's state lives on the caller's frame only
    if (state.thrown != nullptr) std::rethrow_exception(state.thrown);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool CTreeTableBase::VisitKeyRows(CTreeCursorBase& cursor, int order, const std::vector<int64_t>& keys, bool descending,
                                  const std::function<bool(CTreeCursorBase&)>& visit, uint64_t lastRowId,
                                  uint64_t* passBelow) {
    Adopt(cursor);
    cursor.m_order = order;
    cursor.m_descending = descending;
    cursor.m_live = nullptr;
    if (!m_store || order < 0 || IsRunOrder(order)) {
        if (!m_store) {
            Fetch(cursor, nullptr, {});
        } else {
            SetFailed(cursor, FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No keys to visit the rows of on [%s]",
                                                      m_tableName.c_str()));
        }
        return false;
    }
    cursor.m_read = ColumnsRead(cursor, order);
    const uint64_t read = cursor.m_read;
    const bool bounded = lastRowId != UINT64_MAX;
    const int keyColumn = m_def.orders[order].columns[0];
    const std::string keyName = m_def.columns[keyColumn].name;
    RowVisit state{this, &cursor, &visit, nullptr, nullptr};
    state.passBelow = passBelow;
    state.keyColumn = keyColumn;
    if (passBelow != nullptr) *passBelow = 0;
    // Keys that come mostly in runs of consecutive values (the files of whole folders, made
    // together) are read a run at a time: a run's rows lie together in the order, and one seek
    // then steps through them, where a seek per key starts again from the root.
    std::vector<std::pair<int64_t, int64_t>> runs;
    if (keys.size() >= kKeysPerRunToRead) {
        std::vector<int64_t> sorted(keys);
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        for (const int64_t key : sorted) {
            if (!runs.empty() && runs.back().second != INT64_MAX && key == runs.back().second + 1) {
                runs.back().second = key;
            } else {
                runs.emplace_back(key, key);
            }
        }
        if (sorted.size() < kKeysPerRunToRead * runs.size()) runs.clear();
    }
    // The bound on the row id comes before the visit: the index holds the row id, so a row above it
    // costs a step of the index and no read of the row. A key passed over is asked of the index's
    // row first: its table rows are never read. The statement is reset, with the bound bound.
    const auto prepare = [&](bool inRuns) -> sqlite3_stmt* {
        const int kind = (inRuns ? 2 : 0) + (passBelow != nullptr ? 1 : 0);
        Statement* statement = StatementFor(
            StatementKey(kVisitStatement, order, kind, bounded ? 2 : 1, descending),
            [&] {
                return "SELECT rowid FROM " + m_tableName + " WHERE " + keyName +
                       (inRuns ? " BETWEEN ?4 AND ?5" : " IN (SELECT value FROM json_each(?1))") +
                       (bounded ? " AND rowid <= ?3" : "") +
                       (passBelow != nullptr ? " AND idx_visit_key(?2, " + keyName + ", rowid)" : std::string()) +
                       " AND idx_visit_row(?2, rowid" + ColumnNames(read) + ")" + OrderCondition(order, " AND ") +
                       " ORDER BY " + OrderColumns(order, descending ? " DESC" : " ASC");
            },
            read);
        if (statement == nullptr) {
            SetFailed(cursor, m_lastError);
            return nullptr;
        }
        sqlite3_reset(statement->stmt);
        statement->owner = 0;
        if (bounded) sqlite3_bind_int64(statement->stmt, 3, KeyValue(lastRowId).integer);
        return statement->stmt;
    };
    if (!runs.empty()) {
        sqlite3_stmt* stmt = prepare(true);
        if (stmt == nullptr) return false;
        for (size_t i = 0; i < runs.size(); ++i) {
            const auto& run = runs[descending ? runs.size() - 1 - i : i];
            sqlite3_bind_int64(stmt, 4, run.first);
            sqlite3_bind_int64(stmt, 5, run.second);
            if (!StepVisit(cursor, stmt, 2, state)) return false;
            if (state.stopped) return true;
        }
        return true;
    }
    // Else the keys go in as one JSON array: SQLite orders them, and seeks each key's rows in turn.
    sqlite3_stmt* stmt = prepare(false);
    if (stmt == nullptr) return false;
    std::string list = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) list += ',';
        list += std::to_string(keys[i]);
    }
    list += ']';
    sqlite3_bind_text(stmt, 1, list.data(), static_cast<int>(list.size()), SQLITE_STATIC);
    const bool visited = StepVisit(cursor, stmt, 2, state);
    sqlite3_bind_null(stmt, 1);  // the list lives on this frame only
    return visited;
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

namespace {

// An empty value bound SQLITE_STATIC from here stays valid for as long as it stays bound; a held
// batch's parameter holding it is marked kBoundEmptyBytes among the statement's bound values.
const std::string kEmptyBytes;
constexpr int64_t kBoundEmptyBytes = 1;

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

int CTreeTableBase::UpdateRecordKeepingAside(CTreeCursorBase& cursor, std::vector<AsideValue>* aside) {
    if (!m_store || !cursor.m_ok) return kCursorFailed;
    uint64_t changed = cursor.m_changed;
    if (changed == 0) return 0;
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

int CTreeTableBase::SaveContext(CTreeCursorBase* cursor) {
    m_saved[cursor] = SavedState{cursor->m_values,  cursor->m_rowId,      cursor->m_ok,      cursor->m_errorCode,
                                 cursor->m_order,   cursor->m_descending, cursor->m_within,  cursor->m_changed,
                                 cursor->m_pending, cursor->m_unread};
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

KeskError TableFailure(const FXCodeLocation& where, CTreeTableBase& table, const char* what) {
    KeskError err = table.GetLastError();
    if (err.IsError()) return FXErrorUtil::Push(err, where);
    return FXErrorUtil::ErrorErrNo(where, 5, "Failed to %s in [%s]", what, table.GetTableName().c_str());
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

// ---- Orders served by id runs.

namespace {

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
