// CTreeTableBase: the table's layout (how its columns are stored, the side table, the statements'
// column lists), its attachment to a store, and the cursor's own state.
#include "indexdb/CTreeTable.h"
#include "base/Mutex.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "indexdb/CTreeTableInternal.h"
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

bool CTreeTableBase::HasIndexOf(int order) {
    if (!m_store || order < 0 || static_cast<size_t>(order) >= m_def.orders.size()) return false;
    const std::string name = m_tableName + "_" + m_def.orders[order].name;
    sqlite3_stmt* stmt = nullptr;
    if (m_store->Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", stmt).IsError()) return false;
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the name is bound without a copy
    return rc == SQLITE_ROW;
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

std::atomic<bool> g_rowWriteFaultSet{false};
Mutex g_rowWriteFaultMutex;
std::function<bool(const std::string&)> g_rowWriteFault GUARDED_BY(g_rowWriteFaultMutex);

}  // namespace

void SetRowWriteFaultForTests(std::function<bool(const std::string& table)> fault) {
    MutexLock lock(g_rowWriteFaultMutex);
    g_rowWriteFault = std::move(fault);
    g_rowWriteFaultSet.store(static_cast<bool>(g_rowWriteFault));
}

namespace table_internal {

bool RowWriteFaultFires(const std::string& table) {
    if (!g_rowWriteFaultSet.load(std::memory_order_relaxed)) return false;
    MutexLock lock(g_rowWriteFaultMutex);
    return g_rowWriteFault && g_rowWriteFault(table);
}

}  // namespace table_internal

KeskError TableFailure(const FXCodeLocation& where, CTreeTableBase& table, const char* what) {
    KeskError err = table.GetLastError();
    if (err.IsError()) return FXErrorUtil::Push(err, where);
    return FXErrorUtil::ErrorErrNo(where, 5, "Failed to %s in [%s]", what, table.GetTableName().c_str());
}

}  // namespace I2
