// CTreeTableBase and CTreeCursorBase: an ordered table of one view and a cursor over it, on SQLite.
// A table is described by a TableDef (columns, and one search order per way the callers search it,
// each backed by an SQLite index, or by id runs where the rows of one key lie in few runs of ids).
// A cursor is positioned by a search with a comparator (TTableComparator) and then moves with ++ in
// the search's direction. It holds a copy of its row:
// getters read the copy, setters change only the copy, UpdateRecord writes back the columns the
// setters changed.
//
// Each table operation has one prepared statement, made on first use and kept while the table is
// attached. Inside a transaction or read snapshot a cursor keeps its search's statement stepping,
// so a walk costs one step per row. Its position is also kept as the row's key values: after any write on the
// connection, another search reusing the statement, or the end of the transaction, ++ seeks past the
// current key instead, so a cursor survives writes to its table and other searches.
//
// Unsigned 64-bit values are stored as SQLite integers and must stay below 2^63 (ids, times); an
// all-ones 64-bit key part means "the maximum". Ownership: a table belongs to its view; it owns the
// cursor its Search* methods return. Thread rules: those of the view's IndexStore.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/KeskError.h"
#include "indexdb/IndexStore.h"

struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace I2 {

class IndexStore;

// Comparators of a search.
enum TTableComparator : int {
    kCompareExact = 0,      // rows equal to the key, ascending
    kCompareNextUp = 2,     // first row >= key, ++ ascends
    kCompareFirstPart = 3,  // rows whose first key part equals the key's, ascending
    kCompareNextDown = 4,   // last row <= key, ++ descends
};

// Cursor codes beside 0.
constexpr int kCursorScanComplete = 2002;
constexpr int kCursorFailed = 5;
// AddRecord results.
constexpr int kAddRecordAdded = 0;
constexpr int kAddRecordKeyExists = 2;

enum class ColumnType { kInteger, kBlob, kText };

struct ColumnDef {
    const char* name;
    ColumnType type;
    // Text compared without case when the view is case-insensitive (names, paths).
    bool foldsCase = false;
};

struct SearchOrderDef {
    const char* name;
    std::vector<int> columns;
    bool unique = false;
    // An order over only the rows meeting this SQL condition (a partial index): rows most of the table
    // never enters cost nothing on insert. Its searches and steps see only those rows.
    const char* where = nullptr;
    // Served by id runs instead of an index: a table "<table>_runs" keeps, for each value of the
    // order's one integer column, runs of row ids (first, last) that together hold every row of
    // that value (a run may hold rows of other values too, and is widened ahead of the rows as they
    // are added, never narrowed), and an exact search reads those ids, filtered on the column. It
    // suits a column whose rows of one value are written together (the versions of one job), where
    // an index would cost every row an entry. Such an order is searched exactly (comparator 0 or
    // 3), in row-id order. A file that still carries the order's index from before (no runs table)
    // is searched through that index, and trades it for runs at its first row added.
    bool servedByIdRuns = false;
    // Above 0, the order's runs are kept exact instead of widened ahead: for a column of many values
    // whose rows come in small groups (a folder's children), a search would otherwise read the
    // slack of every run. A run then ends at its value's last row, and a row at most exactRunGap ids
    // after it grows it; a row further on starts a run of its own. Inside a write transaction the
    // runs grow in memory and are written with the held rows (once per batch, not once per row).
    // A file that carries the order's index (one made before) keeps it and is searched through it.
    int64_t exactRunGap = 0;
};

// An integer column that most rows fill with a reference to themselves: the value of their owner
// column with tag set. SQLite spends bytes on such a value in every row, so a row stores it as 0
// (no bytes) and a read gives it back in full. A 0 a caller writes is stored as tag alone (owner 0,
// which no row has), so it too reads back as written; tag alone written by a caller reads as 0.
// Rows stored before, with the value in full, read as they are. Only rows whose owner lies in
// 1 .. tag - 1 are stored this way; no search order or SQL condition may use the column, since
// its stored values are not the ones callers see.
struct SelfTaggedColumnDef {
    int column = -1;
    int ownerColumn = -1;
    int64_t tag = 0;
    bool Applies(int64_t owner) const { return column >= 0 && owner > 0 && owner < tag; }
    int64_t Stored(int64_t value, int64_t owner) const;
    int64_t Read(int64_t stored, int64_t owner) const;
};

// An integer column whose value most rows share with another column of the row, its base (a size
// on disk equal to the size). A table made from now on keeps such a value as 0, and 0 as 1 (both
// cost no bytes), and 1 as the base, under storedName; a table made before keeps the value itself
// under the column's own name. Reads give the value either way. No search order or SQL condition
// may use the column, and its base may not be stored against another column itself.
struct UsuallyEqualColumnDef {
    int column = -1;
    int baseColumn = -1;
    const char* storedName = nullptr;
    static int64_t Stored(int64_t value, int64_t base);
    static int64_t Read(int64_t stored, int64_t base);
};

// An integer column that some rows, told by a flag of another column, fill only after their pages
// are full, with a value wider than the one they were written with (a folder's size, 0 until its
// job's commit adds up its children). A row that grows in a full page splits the page, and appended
// rows leave their pages full. A table made from now on stores such a row's value with bit 46 flipped,
// so that every value below 2^46 (0 included) takes SQLite's 6-byte form and a later one fits in its
// place; the other rows keep the value itself. A table made before keeps every value itself, under
// the column's own name. Reads give the value either way. No search order or SQL condition may use the
// column, and it may not be stored against another column itself.
struct WidthKeptColumnDef {
    static constexpr int64_t kWidthBit = int64_t{1} << 46;
    int column = -1;
    int flagsColumn = -1;
    int64_t flag = 0;  // the bit of the flags column that marks the rows kept wide
    const char* storedName = nullptr;
    bool Applies(int64_t flags) const { return column >= 0 && (flags & flag) != 0; }
    // The flip is its own inverse: the stored value and the value map onto each other one to one.
    int64_t Stored(int64_t value, int64_t flags) const { return Applies(flags) ? value ^ kWidthBit : value; }
    int64_t Read(int64_t stored, int64_t flags) const { return Stored(stored, flags); }
};

// An integer column that some rows, told by a flag of another column, rewrite long after they were
// added, a few rows at a time spread over every page of the table (a folder's size, rewritten at each
// job's commit under every folder the job touched). A table made from now on keeps such a rewritten
// value in a small table of its own, "<table>_<sideSuffix>" (row id -> value), so that the rewrite
// dirties that table's few pages instead of nearly every page of the rows; the row stays as it was
// stored, its other columns stored against its own value. A read gives the kept value where there
// is one and the row's own otherwise. A write that changes the row's other columns too writes the
// row and forgets the kept value. A table made before has no side table and keeps every value in
// its row. No search order or SQL condition may use the column.
struct SideKeptColumnDef {
    int column = -1;
    int flagsColumn = -1;
    int64_t flag = 0;  // the bit of the flags column that marks the rows whose rewrites are kept aside
    const char* sideSuffix = nullptr;
    bool Applies(int64_t flags) const { return column >= 0 && (flags & flag) != 0; }
};

// A bytes column that most rows can derive from other columns of the row and rows of other tables
// (a node's object GUID from its path). A table made from now on stores such a value in the table's
// own form (no bytes when derived), under a name the table gives; one made before keeps every value
// under the column's own name. A value stored as derived is derived the first time a caller reads
// it, so rows read for their other columns pay nothing for it. No search order or SQL condition may
// use the column, since its stored values are not the ones callers see.
struct DerivedBytesColumnDef {
    int column = -1;
    std::vector<int> fromColumns;  // the row's columns the value is derived from
};

struct TableDef {
    const char* suffix;
    std::vector<ColumnDef> columns;
    // Column 0 is an INTEGER PRIMARY KEY (the row id) when true; a 0 there on insert assigns one.
    bool firstColumnIsRowId = false;
    std::vector<SearchOrderDef> orders;
    SelfTaggedColumnDef selfTagged{};
    std::vector<UsuallyEqualColumnDef> usuallyEqual{};
    DerivedBytesColumnDef derived{};
    WidthKeptColumnDef widthKept{};
    SideKeptColumnDef sideKept{};
};

// One key part of a search.
struct KeyValue {
    KeyValue(uint64_t v) : isInteger(true), integer(v == UINT64_MAX ? INT64_MAX : static_cast<int64_t>(v)) {}
    KeyValue(uint32_t v) : isInteger(true), integer(v) {}
    KeyValue(int v) : isInteger(true), integer(v) {}
    KeyValue(int64_t v) : isInteger(true), integer(v) {}
    KeyValue(std::string v) : isInteger(false), bytes(std::move(v)) {}
    KeyValue(const char* v, size_t n) : isInteger(false), bytes(v, n) {}
    bool isInteger;
    int64_t integer = 0;
    std::string bytes;
};

class CTreeTableBase;

class CTreeCursorBase {
public:
    explicit CTreeCursorBase(CTreeTableBase* table);
    virtual ~CTreeCursorBase() = default;

    bool IsOK() const { return m_ok; }
    // 0 while positioned, 2002 once a search or ++ found no (further) row, else a failure code.
    int GetErrorCode() const { return m_errorCode; }
    int GetCTreeErrorCode() const { return m_errorCode; }
    std::string ToString() const;

    CTreeCursorBase& operator++();
    CTreeCursorBase& operator++(int) { return ++*this; }

    // Writes the cursor's copy over its row. int 0 on success. REQUIRES: IsOK().
    int UpdateRecord();
    // UpdateRecord, where a row whose one change is a value kept aside (a folder's size) adds the
    // value to aside instead of writing it: the table's WriteAside writes them later, in
    // statements of many rows, and until then a read of the row does not see it. aside is written
    // first when another change is.
    int UpdateRecordKeepingAside(std::vector<std::pair<int64_t, int64_t>>& aside);
    // Deletes the cursor's row; the cursor keeps its copy and position for ++.
    int DeleteRecord();

    int64_t GetInt(int column) const {
        if ((m_unread & (uint64_t{1} << column)) != 0) ReadUnread();
        return m_values[column].integer;
    }
    const std::string& GetBytes(int column) const {
        if ((m_unread & (uint64_t{1} << column)) != 0) ReadUnread();
        if ((m_pending & (uint64_t{1} << column)) != 0) Derive(column);
        return m_values[column].bytes;
    }
    // Whether the column holds any bytes, without deriving a derived value (which always has some).
    bool HasBytes(int column) const {
        if ((m_unread & (uint64_t{1} << column)) != 0) ReadUnread();
        return (m_pending & (uint64_t{1} << column)) != 0 || !m_values[column].bytes.empty();
    }
    void SetInt(int column, int64_t value) {
        // A record set for a new row (every column of it, for every row added) has nothing to
        // read or derive first: only the rest takes the call.
        if ((m_unread | m_pending) != 0) return SetIntOfPartRow(column, value);
        if (m_values[column].integer == value) return;
        m_values[column].integer = value;
        m_changed |= uint64_t{1} << column;
    }
    // A value taken by reference is copied into the room the column's copy already has (a record
    // set for every row added allocates nothing for a value no longer than the last); one handed
    // over is moved in.
    void SetBytes(int column, const std::string& value) {
        if (!BeginSetBytes(column, value)) return;
        m_values[column].bytes.assign(value);
    }
    void SetBytes(int column, std::string&& value) {
        if (!BeginSetBytes(column, value)) return;
        m_values[column].bytes = std::move(value);
    }
    int64_t GetRowId() const { return m_rowId; }

    // Defaults: zero integers, empty texts; not positioned.
    void Reset();

    // From the next search on, rows are read with only these columns (and those of the search's
    // order, which ++ needs); the others keep no meaning. A walk that needs few columns decodes
    // only those, and one whose columns the order's index holds reads the index alone.
    void ReadOnlyColumns(std::initializer_list<int> columns);
    // The same with a bit per column (bit i: column i); all bits set reads every column.
    void ReadOnlyColumnMask(uint64_t columns) { m_wanted = columns; }
    // From the next search on, a column that other columns are stored against (a size on disk
    // against the size, a folder's size against the flags) is read without them unless they are
    // asked for too: a walk that only reads saves their decoding. A write of a column read so is
    // refused (UpdateRecord), since its pair's stored value is not known.
    void ReadBasesAlone(bool alone) { m_basesAlone = alone; }

private:
    friend class CTreeTableBase;
    friend class CTreeRowStore;
    struct Value {
        int64_t integer = 0;
        std::string bytes;
    };
    // Whether value changes the column: if so, the column is marked changed and no longer derived,
    // for the caller to store value. Values still to derive are derived first.
    bool BeginSetBytes(int column, const std::string& value) {
        if (m_unread != 0) ReadUnread();
        const uint64_t bit = uint64_t{1} << column;
        if ((m_pending & bit) == 0 && m_values[column].bytes == value) return false;
        m_pending &= ~bit;
        DeriveAll();
        m_changed |= bit;
        return true;
    }
    // SetInt of a row with columns unread or still to derive.
    void SetIntOfPartRow(int column, int64_t value);
    // Fills in the derived value of column (see DerivedBytesColumnDef) on its first read.
    void Derive(int column) const;
    // Derives every value still to derive, before a change of a column they may be derived from
    // (or of the table they are read through).
    void DeriveAll() const {
        if (m_pending != 0) DeriveEvery();
    }
    void DeriveEvery() const;
    // Whether a change of column may change a value still to derive: only then is it derived
    // before the change. A commit rewrites the size of every folder a job touched, and a folder's
    // GUID, which does not take its size, would otherwise be derived for nothing at each.
    bool MayMoveDerived(int column) const;
    // Reads the row's columns the cursor was put on the row without (m_unread), by its row id.
    void ReadUnread() const;

    CTreeTableBase* m_table;
    // Mutable: a derived value is filled in when a getter first reads it.
    mutable std::vector<Value> m_values;
    mutable uint64_t m_pending = 0;  // a bit per column whose value is stored as derived, not yet derived
    // A bit per column of the row the cursor holds no copy of yet: a row loaded from a store that
    // kept some columns only (CTreeRowStore). Its first getter, setter or write reads them, so no
    // caller ever sees a value the row does not hold.
    mutable uint64_t m_unread = 0;
    int64_t m_rowId = 0;
    bool m_ok = false;
    int m_errorCode = kCursorScanComplete;
    int m_order = -1;         // search order index; -1 = by row id
    bool m_descending = false;
    size_t m_within = 0;      // leading parts of the order's key ++ stays within (SearchWithinKey); 0: none
    const void* m_withinStatement = nullptr;  // the statement that reads all of that key's rows
    uint64_t m_changed = 0;   // a bit per column set since the row was read or written
    uint64_t m_wanted = ~uint64_t{0};  // a bit per column ReadOnlyColumns asked for
    bool m_basesAlone = false;         // ReadBasesAlone
    uint64_t m_read = ~uint64_t{0};    // a bit per column the current search reads
    // The statement still stepping at this cursor's row, valid while nothing else touched it.
    const uint64_t m_serial;
    void* m_live = nullptr;
    uint64_t m_liveEpoch = 0;
    int64_t m_liveChanges = 0;
    // The run of ids a search of a run order reads, by its first id, and the store's change count
    // when the runs were read.
    int64_t m_runFirst = 0;
    int64_t m_runChanges = -1;
};

class CTreeTableBase : private IndexStore::HeldRows {
public:
    CTreeTableBase(const TableDef& def);
    virtual ~CTreeTableBase();
    CTreeTableBase(const CTreeTableBase&) = delete;
    CTreeTableBase& operator=(const CTreeTableBase&) = delete;

    // Binds the table to a store and a view number; with create, makes the table and its indexes.
    // caseSensitive and delimiter are the view's.
    KeskError Attach(std::shared_ptr<IndexStore> store, int64_t viewNumber, bool caseSensitive, bool create,
                     char delimiter = '/');
    void Detach();
    bool IsAttached() const { return m_store != nullptr; }
    const std::string& GetTableName() const { return m_tableName; }
    // The name the table has in the view numbered viewNumber, attached or not.
    std::string TableNameInView(int64_t viewNumber) const { return "v" + std::to_string(viewNumber) + "_" + m_def.suffix; }
    const TableDef& GetDef() const { return m_def; }
    // A bit per text or blob column among the first 64.
    uint64_t ByteColumns() const { return m_byteColumns; }
    IndexStore* GetStore() const { return m_store.get(); }

    // Positions cursor by search order `order` (index into the TableDef's orders) and comparator.
    // A key may hold fewer parts than the order (a prefix). A cursor of another table of the same
    // kind (the same table of another view) becomes this table's: its ++ and writes go here.
    void Search(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, int comparator);
    // Positions cursor on the first row, descending or not, whose key in order begins with key (a
    // prefix of at least one part); its ++ then ends (kCursorScanComplete) after the last such row
    // instead of reading on into the rows of the next key, as a search's ++ does. A walk of one key's
    // rows among many keys (a node's versions) so costs no read of a row it does not want.
    // REQUIRES: order is not served by runs of ids.
    void SearchWithinKey(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, bool descending);
    // Puts cursor on the row whose key in order, a unique integer (an id) leading the order, is key;
    // false when there is none (the cursor may then rest on a neighbouring row). Ids met in a run,
    // one way (descending or not), are reached inside a read snapshot or transaction by stepping the
    // cursor on from its row when key lies at most maxSteps ids ahead (ids are unique, so no more
    // rows lie between), else by a search: a step reads one row, a search descends the table anew.
    bool SeekId(CTreeCursorBase& cursor, int order, uint64_t key, bool descending, uint64_t maxSteps = 16);
    // Whether the file holds the SQLite index of order. A file made before the order was added has
    // none (indexes are made with a view, or by its upgrade); a search of the order there still
    // answers, but as SQLite finds best without it, so a caller with a cheaper road of its own takes
    // that. False on a failed look-up.
    bool HasIndexOf(int order);
    // Positions cursor at the first row of an order, ascending (direction 0) or descending (1).
    void ScanOrder(CTreeCursorBase& cursor, int order, int direction);
    // Table order (row id), ascending.
    int Scan(CTreeCursorBase& cursor);
    void Next(CTreeCursorBase& cursor);
    // Reads the rows whose row ids lie from first to last into cursor, in id order, as a search of
    // order (one whose key is the row id) would, and hands each to visit, which returns false to
    // end the walk at that row. SQLite passes every row to a function of the store's connection
    // inside one statement step, instead of returning it from a step of its own to be read column
    // by column. visit may read the store with other cursors but must not write it. False when
    // the rows could not be read (GetLastError says why; the rows visited before stay visited);
    // an exception visit throws ends the walk and is thrown on. Leaves the cursor on the last row
    // visited, with nothing stepping for ++.
    // REQUIRES: the table is attached.
    bool VisitIdRange(CTreeCursorBase& cursor, int order, uint64_t first, uint64_t last,
                      const std::function<bool(CTreeCursorBase&)>& visit);
    // A bytes column of another table of the same store, read beside each row a visit reads: the
    // column of that table's row whose row id is the visited row's value of keyColumn (an integer
    // column stored as it reads). The rows it joins are read as SQLite reads a join, which steps on
    // to the next id instead of searching for it, so that keys that rise one by one (the nodes of a
    // folder's children written together) cost a step each.
    struct JoinedBytes {
        const CTreeTableBase* table = nullptr;
        int keyColumn = -1;
        int column = -1;
    };
    // The same visit, handing visit the joined column's bytes of each row, or null where no row of
    // the joined table has the key. REQUIRES: both tables are attached to the same store.
    bool VisitIdRange(CTreeCursorBase& cursor, int order, uint64_t first, uint64_t last, const JoinedBytes& joined,
                      const std::function<bool(CTreeCursorBase&, const std::string_view* joined)>& visit);
    // Reads the rows whose first column of order holds one of keys, key after key, each key's rows
    // (and the keys) in the order, descending or not, and hands each to visit as VisitIdRange does:
    // one statement step for all of them, where a search per key would prepare, step and end a
    // statement per key. False when the rows could not be read (GetLastError says why).
    // Rows above lastRowId are passed over in the order's index, their rows never read. With
    // passBelow, visit may set *passBelow to a row id: the further rows of the key of the row it
    // was handed whose ids lie below it are passed over the same way (UINT64_MAX: all of them; a
    // key whose newest rows tell the visitor all it needs of it); the walk sets it back to 0.
    // REQUIRES: the table is attached; order is not served by runs of ids.
    bool VisitKeyRows(CTreeCursorBase& cursor, int order, const std::vector<int64_t>& keys, bool descending,
                      const std::function<bool(CTreeCursorBase&)>& visit, uint64_t lastRowId = UINT64_MAX,
                      uint64_t* passBelow = nullptr);
    // Registers the function VisitIdRange's statements call on a connection of the store.
    static int RegisterRowVisit(sqlite3* db);

    // Whether the rows of a run order (servedByIdRuns) are found through the runs table, as in a
    // file made from now on, or through the order's index of a file made before.
    KeskError ServedByRuns(int order, bool& served);
    // The lowest and highest ids that may hold a row whose value in the run order's column is value
    // (every such row lies between them, and the rows at both ends have it unless removed since);
    // found is false when no row has it.
    KeskError IdBoundsOfValue(int order, int64_t value, int64_t& first, int64_t& last, bool& found);
    // The table of the runs of ids that serve the run orders (see SearchOrderDef::servedByIdRuns):
    // (col, value, first, last), col the name of the order's column.
    std::string RunsTableName() const { return m_tableName + "_runs"; }

    // Inserts the record's copy as a new row: 0 added, 2 a unique key exists (that row kept), else
    // a failure code. Sets the record's row id (and its id column when it is the row id).
    int AddRecord(CTreeCursorBase& record);
    int UpdateRecord(CTreeCursorBase& cursor);
    // UpdateRecord of count rows, each loaded into cursor and changed by load(i), in order. The
    // rows whose one change is a value kept aside (a folder's size) have those values written in
    // statements of many rows, not one each, so a load may not yet read a value an earlier row of
    // the list wrote aside; the caller's unit holds them all. int as UpdateRecord: the first
    // failure, with the row then loaded in cursor.
    int UpdateRecords(CTreeCursorBase& cursor, size_t count, const std::function<void(size_t)>& load);
    // Sets bits in the integer column of the rows of rowIds, in statements of many rows, without
    // reading the rows: a flag of many rows costs a statement per few hundred rows instead of a read
    // and a write each. int as UpdateRecord. REQUIRES: no value the table stores against the column,
    // nor a derived value, changes with these bits (a caller that knows so: see VersionTable); the
    // bits move no row in or out of a value kept aside or kept wide, which is checked.
    int SetBitsOfRows(int column, int64_t bits, const std::vector<int64_t>& rowIds);
    // Writes the values CTreeCursorBase::UpdateRecordKeepingAside left aside, in order; int as
    // UpdateRecord.
    int WriteAside(const std::vector<std::pair<int64_t, int64_t>>& aside) { return KeepAsideValues(aside); }
    int DeleteRecord(CTreeCursorBase& cursor);

    // Saved positions survive other searches that reuse the cursor. int 0.
    int SaveContext(CTreeCursorBase* cursor);
    // kCursorFailed when the cursor has no saved position (or a test asked for a failure).
    int RestoreContext(CTreeCursorBase* cursor);
    // The next RestoreContext of any table, on any thread, fails with kCursorFailed and leaves its
    // cursor where it is: for tests of what a caller does when a cursor cannot be put back.
    static void FailNextRestoreContextForTests();
    int CloseContext(CTreeCursorBase* cursor);

    uint64_t GetRecordCount();
    // The highest row id, 0 for an empty table: one step down the table's tree.
    uint64_t GetHighestRowId();
    int FlushTable() { return 0; }  // rows are durable when their transaction commits

    // The last failure of this table's statements (set when a cursor reports kCursorFailed).
    const KeskError& GetLastError() const { return m_lastError; }

protected:
    // The store's count of this table's row writes (IndexStore::RowWritesOf); 0 when not attached.
    uint64_t RowWrites() const { return m_rowWrites != nullptr ? *m_rowWrites : 0; }
    // For searches a table serves beside SQLite's indexes: the cursor found no row, or failed with err.
    void SetNotFound(CTreeCursorBase& cursor);
    void SetFailed(CTreeCursorBase& cursor, const KeskError& err);
    // Called when the table is attached to a store or detached.
    virtual void Reattached() {}
    // The derived column (DerivedBytesColumnDef) of a table that has one. The name it is stored
    // under in a table made now, for a view of caseSensitive and delimiter.
    virtual std::string DerivedColumnName(bool /*caseSensitive*/, char /*delimiter*/) const { return {}; }
    // Whether a column of an existing table, named name, is the derived column in the table's own
    // form (the table then takes whatever the name tells of how it derives).
    virtual bool TakeDerivedColumnName(const std::string& /*name*/) { return false; }
    // The bytes a row stores for its derived column: cursor's value, in the table's own form.
    virtual std::string DerivedStoredBytes(const CTreeCursorBase& cursor) { return cursor.GetBytes(m_def.derived.column); }
    // Turns the stored bytes of the derived column into its value, in place; true when the value is
    // to be derived from the row (DeriveBytes) instead.
    virtual bool ReadStoredBytes(std::string& /*bytes*/) { return false; }
    // The derived value of cursor's row (whose fromColumns it has read).
    virtual void DeriveBytes(const CTreeCursorBase& /*cursor*/, std::string& value) { value.clear(); }
    // Whether a change of column may change the derived value of cursor's row, judged from the
    // columns read (a bit per column): by default, whether the value is derived from it.
    virtual bool DerivedValueTakes(const CTreeCursorBase& cursor, int column, uint64_t read) const;
    // From now on, rows added inside a transaction with ids the table assigns are held back and
    // written a batch at a time, in one statement: its cursors stay where the last row went, so
    // rows that each index takes at its end cost no descent from the root, and the statement's
    // set-up and end are paid once per batch. Every statement of the store that may read the
    // table (any of its own but the inserts, any text the store runs or prepares) writes them
    // first, so no read tells them apart from rows written at once; a failure to write them is
    // that statement's. A table with a unique order holds a row only when HeldKeyIsFree says no
    // row, held or stored, has its key; any other row is added at once, after the held ones, and
    // SQLite's index judges it.
    void HoldAddedRows() { m_holdsAddedRows = true; }
    // Whether no row of the table, held or stored, has record's key in any unique order, known
    // without reading the table (a read would write the held rows first). By default, whether the
    // table has no unique order; a table that knows more answers more rows.
    virtual bool HeldKeyIsFree(const CTreeCursorBase& /*record*/) const { return !m_hasUniqueOrders; }
    // Told of each row this table object added, held or written, once it has its id.
    virtual void RowAdded(const CTreeCursorBase& /*record*/) {}
    // The SQL that makes the tables a table made now keeps beside it, run just before the table is
    // made (a reader that finds the table finds them too); a table made before has none of them.
    // Asked only of a table whose layout its columns tell (one with a derived, width-kept,
    // side-kept or usually-equal column).
    virtual std::string CompanionTablesSql() const { return {}; }

private:
    // IndexStore::HeldRows.
    KeskError WriteHeldRows() override;
    void DropHeldRows() override;
    const std::string& HeldTable() const override { return m_tableName; }
    // Holds record back (see HoldAddedRows); an AddRecord result.
    int HoldRecord(CTreeCursorBase& record);
    // record joined the table's rows, held or written, as row id: counted among the table's
    // writes, told to RowAdded and to the id runs; an AddRecord result.
    int RowJoined(CTreeCursorBase& record, int64_t id);
    // Writes the held rows first .. first + rows - 1 in one statement.
    KeskError WriteHeldPart(size_t first, size_t rows);
    // Writes this table's held rows (any table object's) before one of its statements runs; false
    // with m_lastError set when that failed.
    bool WriteHeldRowsFirst();

    struct SavedState {
        std::vector<CTreeCursorBase::Value> values;
        int64_t rowId;
        bool ok;
        int errorCode;
        int order;
        bool descending;
        size_t within;
        uint64_t changed;
        uint64_t pending;
        uint64_t unread;
    };
    // A prepared statement of this table and the cursor (by serial) it is stepping for, if any.
    struct Statement {
        explicit Statement(sqlite3_stmt* prepared = nullptr) : stmt(prepared) {}
        sqlite3_stmt* stmt = nullptr;
        uint64_t owner = 0;
        uint64_t keptInEpoch = UINT64_MAX;
        // An insert of held rows: the integers it holds bound from its last batch, a value per
        // parameter (empty until its first batch binds them all); a bytes parameter's says whether
        // it holds the static empty value (WriteHeldPart).
        std::vector<int64_t> boundIntegers;
        // A search's text and blob key parts, by parameter, bound without a copy of SQLite's own:
        // a statement left stepping for ++ compares each row with them after the caller's key is
        // gone, so they live as long as the statement and change only after it is reset. Their
        // room serves the next search.
        std::vector<std::string> boundKeyBytes;
    };
    std::string OrderColumns(int order, const char* direction) const;
    // The condition of a partial order, after joiner (" WHERE " or " AND "); empty for a whole-table order.
    std::string OrderCondition(int order, const char* joiner) const;
    // The statement of key, prepared from the text sql() gives on its first use; null on failure.
    // A read of some columns only (columns: a bit per column, see ReadOnlyColumns) has its own.
    // The rows held back are written first unless the statement is an insert, or readsHeld is
    // false (a search that meets none of them, SearchMeetsHeldRows).
    template <class Text>
    Statement* StatementFor(uint64_t key, Text sql, uint64_t columns = ~uint64_t{0}, bool readsHeld = true);
    // Whether a search of order comparing the key's first parts parts with op (kOperators) may meet a
    // row held back. An exact search whose first part is an integer that no held row stores in that
    // column meets none: a folder's search for a new child name, between batches of another
    // folder's children, leaves their batch whole.
    bool SearchMeetsHeldRows(int order, const std::vector<KeyValue>& key, size_t parts, int op) const;
    // "SELECT rowid, <the columns read> FROM <table>"; a first column that is the row id is not
    // named again (ReadRow copies the row id into it).
    std::string SelectList(uint64_t columns) const;
    // The columns a search of order reads for cursor.
    uint64_t ColumnsRead(const CTreeCursorBase& cursor, int order) const;
    void FinalizeStatements();
    // The integer of the first row of select (a text ending in "FROM ") over this table, 0 for a
    // NULL; false, with value 0, when no row could be read.
    bool FirstInteger(int kind, const char* select, int64_t& value);
    bool IsRunOrder(int order) const { return order >= 0 && m_def.orders[order].servedByIdRuns; }
    // Whether the table's runs table exists (else its run orders still have their old indexes), and
    // which run orders keep their index beside it (m_indexedRunOrders).
    KeskError RunsKept(bool& kept);
    // Makes the runs table from the rows there are, and drops the indexes it replaces, in one unit
    // (an order with exact runs keeps its index: see SearchOrderDef::exactRunGap).
    KeskError KeepRunsFromRows();
    // Notes that the row id holds value in the run order's column: the run of ids that ends at most
    // kRunSlack ids before id grows to hold it and slack ids beyond; else a new run starts at id.
    // An order of exact runs grows its run to id alone, within its gap (see NoteExactRun).
    // REQUIRES: the order is served by runs (ServedByRuns).
    KeskError NoteRun(int order, int64_t value, int64_t id, int64_t slack);
    // NoteRun of an order with exact runs inside a write transaction: the run grows in memory and
    // is written by WritePendingRuns.
    void NoteExactRun(int order, int64_t value, int64_t id);
    // Writes (or widens) the stored run (first, last) of value in column.
    KeskError WriteRun(int column, int64_t value, int64_t first, int64_t last);
    // A run to write: column, value, first, last.
    using RunRow = std::tuple<int, int64_t, int64_t, int64_t>;
    // WriteRun of count runs, in order, in one statement.
    KeskError WriteRuns(const RunRow* runs, size_t count);
    // Writes the runs grown in memory since they were last written.
    KeskError WritePendingRuns();
    // Tells the store once that this table holds rows or runs back (IndexStore::NoteHeldRows).
    void NoteHeldWork();
    // Makes the runs table when the table has run orders and the file none yet (a new table, or a
    // file written before, whose old indexes it then replaces).
    KeskError EnsureRuns();
    // Notes the run columns among columns (a bit per column) of the cursor's row, written a moment
    // ago, with slack ids of room ahead (see NoteRun).
    KeskError NoteRuns(const CTreeCursorBase& cursor, uint64_t columns, int64_t slack);
    // Forgets what was learnt of the runs in an earlier transaction (or outside one).
    void SyncRunsEpoch();
    // Forgets what was learnt of the runs; epoch is the undo epoch it would be learnt in (0: none).
    void ForgetRuns(uint64_t epoch);
    // The run of the column's value that starts first among those ending at or after from; found is
    // false for none. A file still served by its old index has one run of every id.
    // after >= 0 asks only of the runs starting at or after the id after.
    KeskError RunFrom(int order, int64_t value, int64_t from, int64_t after, int64_t& first, int64_t& last,
                      bool& found);
    // Positions cursor at the first row of value in the order's runs at or after the id from, from
    // the run starting at after on (-1: from any run).
    void FetchFromRuns(CTreeCursorBase& cursor, int order, int64_t value, int64_t from, int64_t after);
    void SearchRuns(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, int comparator);
    void NextInRun(CTreeCursorBase& cursor);
    // Makes a cursor of another table of the same kind this table's (see Search); every way of
    // positioning a cursor starts here, and so ends a walk within a key.
    void Adopt(CTreeCursorBase& cursor);
    // Runs the statement with key bound and reads its first row into cursor; with keepStepping
    // (and a transaction open) the statement is left stepping for ++.
    void Fetch(CTreeCursorBase& cursor, Statement* statement, const std::vector<KeyValue>& key);
    // A search by a statement comparing the key's first parts parts with op (kOperators), in the
    // cursor's direction; the statement it steps (null without a store).
    const void* SearchByStatement(CTreeCursorBase& cursor, int order, const std::vector<KeyValue>& key, size_t parts, int op);
    bool StepLive(CTreeCursorBase& cursor);
    void ReadRow(CTreeCursorBase& cursor, sqlite3_stmt* stmt);
    // ReadRow's work over any source of the row id (column 0) and the columns read (1 on, in
    // column order): a statement's result row, or a function's arguments.
    template <class Source>
    void ReadRowFrom(CTreeCursorBase& cursor, const Source& source);
    // ", <name>" for each column of columns a select list names (see SelectList); with qualified,
    // each name follows the table's name and a dot, as a join needs.
    std::string ColumnNames(uint64_t columns, bool qualified = false) const;
    struct RowVisit;
    // Both visits: joined and visitJoined, or visit alone.
    bool VisitRange(CTreeCursorBase& cursor, int order, uint64_t first, uint64_t last, const JoinedBytes* joined,
                    const std::function<bool(CTreeCursorBase&)>* visit,
                    const std::function<bool(CTreeCursorBase&, const std::string_view*)>* visitJoined);
    static void VisitRowFunction(sqlite3_context* context, int argc, sqlite3_value** argv);
    static void VisitKeyFunction(sqlite3_context* context, int argc, sqlite3_value** argv);
    // Steps stmt once as a visit's statement, its functions handed state (the thread's walk while
    // it steps; a visit inside a visitor has its own until it ends); its parameters are bound.
    // Whether the rows were read; an exception of the visitor is thrown on.
    bool StepVisit(CTreeCursorBase& cursor, sqlite3_stmt* stmt, RowVisit& state);
    // Reads cursor's unread columns (CTreeCursorBase::m_unread) from its row, found by row id. A
    // row gone since, or a failed read, leaves the cursor not OK (kCursorFailed, GetLastError).
    void ReadUnread(CTreeCursorBase& cursor);
    // The integer a write stores for the cursor's column (a self-tagged value against its owner, a
    // usually equal one against its base). Most columns store their value as it is: a write asks
    // that of a bit, not of each kind of column the table may pair.
    int64_t StoredInteger(const CTreeCursorBase& cursor, size_t column) const {
        if (column < 64 && (m_integersStoredAsTheyAre >> column & 1) != 0) return cursor.m_values[column].integer;
        return StoredPairedInteger(cursor, column);
    }
    int64_t StoredPairedInteger(const CTreeCursorBase& cursor, size_t column) const;
    // The bytes a write stores for the cursor's column (a derived column in the table's own form);
    // valid until the next call.
    const std::string& StoredBytes(const CTreeCursorBase& cursor, size_t column);
    // Whether the attached table stores its usually equal columns against their bases, its
    // width-kept column flipped and its derived column in its own form (a table made before any of
    // them keeps values): names those columns in its SQL and notes its pairs accordingly.
    KeskError ChooseLayout(bool create, bool caseSensitive, char delimiter);
    // Whether the attached table keeps its side-kept column's rewrites aside (m_sideTable).
    KeskError ChooseSideTable(bool made, bool create);
    // The select list's last item where the side-kept column is read: its value kept aside, or NULL.
    std::string SideValueSelected(bool qualified = false) const;
    // Writes the side-kept value of cursor's row aside, or forgets it (keep false).
    int WriteSideValue(CTreeCursorBase& cursor, bool keep);
    // A row id and the value kept aside for it.
    using AsideValue = std::pair<int64_t, int64_t>;
    // Writes the values aside, in order, in statements of 2^k rows.
    int KeepAsideValues(const std::vector<AsideValue>& values);
    // UpdateRecord, where aside (when given) takes a change of a value kept aside alone instead of
    // writing it, and is written first when another change is.
    int UpdateRecordKeepingAside(CTreeCursorBase& cursor, std::vector<AsideValue>* aside);
    friend class CTreeCursorBase;
    void Fail(CTreeCursorBase& cursor, const FXCodeLocation& where);

    TableDef m_def;
    const bool m_hasRunOrders;  // some order is served by id runs
    const bool m_hasUniqueOrders;  // some order is unique
    uint64_t m_uniqueColumns = 0;  // a bit per column of a unique order
    uint64_t m_byteColumns = 0;    // a bit per text or blob column (the first 64)
    // The integer columns, and the bytes columns, of a held row after its id, in column order
    // (empty for a table of more than 64 columns, whose rows are never held).
    std::vector<size_t> m_heldIntegerColumns;
    std::vector<size_t> m_heldByteColumns;
    uint64_t m_usuallyEqualColumns = 0;  // a bit per usually equal column
    std::vector<const char*> m_usuallyEqualOwnNames;  // each usually equal column's own name, in m_def's order
    bool m_storesAgainstBases = false;  // the attached table stores its usually equal columns against their bases
    const char* m_widthKeptOwnName = nullptr;  // the width-kept column's own name
    bool m_keepsWidth = false;                 // the attached table stores its width-kept column flipped
    std::string m_sideTable;  // the side table of the side-kept column; empty where the table has none
    bool m_madeNow = false;   // the attach makes the table (CompanionTablesSql)
    const char* m_derivedOwnName = nullptr;  // the derived column's own name
    std::string m_derivedName;               // the derived column's name in the attached table
    bool m_storesDerived = false;            // the attached table stores its derived column in its own form
    std::string m_boundDerived;              // the stored bytes of the derived column, while bound
    // The integers the insert statement holds bound from the rows before, a bit per column in
    // m_insertBound: a column that keeps its value from one row to the next (a job's image, its
    // archive file, a folder's children's parent) is not bound again.
    std::vector<int64_t> m_insertIntegers;
    uint64_t m_insertBound = 0;
    // The pairs of columns whose stored values depend on each other, (column, owner or base), as
    // the attached table stores them.
    std::vector<std::pair<int, int>> m_storedPairs;
    // A bit per integer column the attached table stores as its value: one in no pair above, and
    // not self-tagged (StoredInteger).
    uint64_t m_integersStoredAsTheyAre = 0;
    std::shared_ptr<IndexStore> m_store;
    uint64_t* m_rowWrites = nullptr;  // the store's count of this table's row writes (IndexStore::RowWritesOf)
    std::string m_tableName;
    std::string m_selectList;
    std::unordered_map<uint64_t, Statement> m_statements;  // reads, insert, delete, count by key
    std::map<std::pair<uint64_t, uint64_t>, Statement> m_narrowReads;  // by key and columns read
    std::string m_joinedVisitTable;  // the table the joined visits among m_narrowReads join
    std::unordered_map<uint64_t, Statement> m_updates;     // by the set of columns written
    std::map<const CTreeCursorBase*, SavedState> m_saved;
    KeskError m_lastError;
    // What this connection learnt of the runs inside one write transaction (its undo epoch): the
    // stored runs only widen until a rollback moves the epoch on.
    uint64_t m_runsEpoch = 0;
    int m_runsKept = -1;  // -1: not yet asked in this epoch
    uint64_t m_indexedRunOrders = 0;  // a bit per run order searched through its index (RunsKept)
    // Whether the file keeps the run order's index, as read by RunsKept: its rows are not in runs.
    bool KeepsIndexOf(size_t order) const { return order < 64 && (m_indexedRunOrders >> order & 1) != 0; }
    // A run of a value as stored, or, pending, as grown since (written by WritePendingRuns).
    struct KnownRun {
        int64_t first = 0;
        int64_t last = 0;
        bool pending = false;
    };
    using RunKey = std::pair<int, int64_t>;  // column, value
    std::map<RunKey, KnownRun> m_knownRuns;  // of the orders widened ahead: few values
    // The orders served by id runs, in the table's order: NoteRuns, run at every row added, walks
    // these alone.
    std::vector<int> m_runOrders;
    // The run of m_knownRuns each order widened ahead met last, by order: a job's rows share one
    // archive file and one birth image, so nearly every row falls in it without a search of the map.
    struct LastKnownRun {
        bool valid = false;
        int64_t value = 0;
        int64_t first = 0;
        int64_t last = 0;
    };
    std::vector<LastKnownRun> m_lastKnownRuns;
    std::map<RunKey, KnownRun> m_exactRuns;  // of the orders of exact runs: a value per folder
    // The run an exact run order met last: a folder's children come one after another.
    RunKey m_lastRunKey{-1, 0};
    KnownRun* m_lastRun = nullptr;
    std::vector<RunKey> m_pendingRuns;  // the keys of m_exactRuns' pending runs
    // Pending runs no longer in m_exactRuns (a later run of the value, or an epoch moved on):
    // column, value, first, last; written with the others.
    std::vector<RunRow> m_closedRuns;
    // Runs written by one statement at most: 4 parameters each.
    static constexpr size_t kMostRunsPerWrite = 64;
    // Values kept aside written by one statement at most: 2 parameters each.
    static constexpr size_t kMostAsideValuesPerWrite = 128;
    // Rows whose bits one statement sets at most: 1 parameter each.
    static constexpr size_t kMostRowsPerBitsWrite = 256;
    // Consecutive ids set as one run by SetBitsOfRows at least.
    static constexpr size_t kShortestRunOfBits = 8;
    bool m_heldWorkNoted = false;  // the store knows this table holds rows or runs back
    // Rows held back (HoldAddedRows): each row's stored values, column by column (an integer column's
    // in m_heldIntegers, another's in m_heldBytes), and the id the next one takes. A batch's statement
    // pays its set-up, its seeks to the ends of the table's trees and its end once: 128 rows of the
    // widest table bind about 2,000 values, far below SQLite's limit on a statement's parameters.
    static constexpr size_t kMostHeldRows = 128;
    bool m_holdsAddedRows = false;
    size_t m_heldRows = 0;
    int64_t m_nextHeldId = 0;
    std::vector<int64_t> m_heldIntegers;
    std::vector<std::string> m_heldBytes;
    std::vector<std::string> m_heldScratchBytes;  // the row being held, while its bytes are made
};

// The failure of a table write: the table's last SQLite failure, or error 5 naming what failed.
KeskError TableFailure(const FXCodeLocation& where, CTreeTableBase& table, const char* what);

// Tests only: fault is asked before each row a table of any store adds or rewrites, with the
// table's name ("v<view number>_<suffix>"); when it answers true the write fails as a failed
// statement does, and writes nothing. Null removes it. It runs on the writing thread.
void SetRowWriteFaultForTests(std::function<bool(const std::string& table)> fault);

// A table whose Search* methods hand out the table's own cursor of type CursorT.
template <class CursorT>
class TypedTable : public CTreeTableBase {
public:
    using CursorType = CursorT;
    explicit TypedTable(const TableDef& def) : CTreeTableBase(def), m_cursor(this), m_record(this) {}

    CursorT* GetCursor() { return &m_cursor; }
    // A cleared record to fill and hand to AddRecord.
    CursorT* NewRecord() {
        m_record.Reset();
        return &m_record;
    }
    int AddRecord() { return CTreeTableBase::AddRecord(m_record); }
    using CTreeTableBase::AddRecord;
    using CTreeTableBase::Scan;
    CursorT* SearchOrder(int order, const std::vector<KeyValue>& key, int comparator) {
        Search(m_cursor, order, key, comparator);
        return &m_cursor;
    }
    CursorT* ScanBy(int order, int direction) {
        ScanOrder(m_cursor, order, direction);
        return &m_cursor;
    }
    CursorT* Scan(int /*unused*/ = 0) {
        CTreeTableBase::Scan(m_cursor);
        return &m_cursor;
    }
    // An independent cursor, for walks that run beside searches of the table's own cursor.
    std::unique_ptr<CursorT> NewCursor() { return std::make_unique<CursorT>(this); }

private:
    CursorT m_cursor;
    CursorT m_record;
};

}  // namespace I2
