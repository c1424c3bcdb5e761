// CTreeTableBase: walks of id ranges and key lists as one statement, each row handed to a visitor
// through an SQL function.
#include "indexdb/CTreeTable.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexdb/CTreeTableInternal.h"

namespace I2 {

namespace {

// The keys per run of consecutive keys, on average, from which a visit of key rows reads a run at
// a time rather than seeking each key.
constexpr size_t kKeysPerRunToRead = 8;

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

// The walk the thread's visit statement is stepping, for its functions: SQLite calls them on the
// thread that steps, and a walk's statement steps on one thread. Read here rather than bound as a
// pointer argument, which SQLite hands over only after comparing its type name, at every row.
thread_local void* t_steppingVisit = nullptr;

}  // namespace

// What a statement of VisitIdRange hands its function (t_steppingVisit): the walk's table, cursor
// and visitor (one of the two), and the first exception the visitor threw (none may cross into
// SQLite).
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

// idx_visit_row(rowid, <the columns read>[, <the joined column>]): reads the row into the walk's
// cursor and hands it to the visitor; 1 (the row is the statement's result, which ends the walk)
// when the visitor ends the walk, else 0.
void CTreeTableBase::VisitRowFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* visit = static_cast<RowVisit*>(t_steppingVisit);
    if (visit == nullptr) return sqlite3_result_error(context, "idx_visit_row called without its walk", -1);
    visit->table->ReadRowFrom(*visit->cursor, ArgumentColumns{argv});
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

// idx_visit_key(key, rowid): 0 for a row the visitor passes over, else 1. It takes only the order's
// own column and the row id: SQLite answers it from the index, before it reads the row.
void CTreeTableBase::VisitKeyFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* visit = static_cast<RowVisit*>(t_steppingVisit);
    if (visit == nullptr) return sqlite3_result_error(context, "idx_visit_key called without its walk", -1);
    const bool passed =
        visit->Passes(sqlite3_value_int64(argv[0]), static_cast<uint64_t>(sqlite3_value_int64(argv[1])));
    sqlite3_result_int(context, passed ? 0 : 1);
}

int CTreeTableBase::RegisterRowVisit(sqlite3* db) {
    const int rc = sqlite3_create_function_v2(db, "idx_visit_row", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                              VisitRowFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_create_function_v2(db, "idx_visit_key", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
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
                return "SELECT rowid FROM " + m_tableName + " WHERE rowid BETWEEN ?1 AND ?2 AND idx_visit_row(rowid" +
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
                       " WHERE " + m_tableName + ".rowid BETWEEN ?1 AND ?2 AND idx_visit_row(" + m_tableName +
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
    return StepVisit(cursor, stmt, state);
}

bool CTreeTableBase::StepVisit(CTreeCursorBase& cursor, sqlite3_stmt* stmt, RowVisit& state) {
    // The walk's state lives on the caller's frame only: the walk it interrupts gets its own back
    // on every way out.
    struct Stepping {
        void* outer;
        explicit Stepping(void* visit) : outer(std::exchange(t_steppingVisit, visit)) {}
        ~Stepping() { t_steppingVisit = outer; }
        Stepping(const Stepping&) = delete;
        Stepping& operator=(const Stepping&) = delete;
    };
    int rc = SQLITE_OK;
    {
        const Stepping stepping(&state);
        rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && state.thrown == nullptr) Fail(cursor, IDX_HERE);
        sqlite3_reset(stmt);
    }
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
                       (passBelow != nullptr ? " AND idx_visit_key(" + keyName + ", rowid)" : std::string()) +
                       " AND idx_visit_row(rowid" + ColumnNames(read) + ")" + OrderCondition(order, " AND ") +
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
            if (!StepVisit(cursor, stmt, state)) return false;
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
    const bool visited = StepVisit(cursor, stmt, state);
    sqlite3_bind_null(stmt, 1);  // the list lives on this frame only
    return visited;
}

}  // namespace I2
