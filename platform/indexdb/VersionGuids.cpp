#include "indexdb/VersionGuids.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/BigEndian.h"
#include "indexdb/DbView.h"
#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/SortedRowBatch.h"
#include "indexdb/VersionRowGuids.h"

namespace I2 {

namespace {

// Ids are dense, so the rows to merge are about as many as the ids above the merged ones; a gap
// in the ids must not reserve memory for rows that are not there.
constexpr uint64_t kReservedRowsAtMost = uint64_t{1} << 22;

std::string MergedKeyOf(const GuidColumn& column, const std::string& table, bool whole) {
    return (whole ? column.wholeMergedKey : column.mergedKey) + table;
}

// Calls take(id, guid) for each row of table above the id from, in id order; guid is the row's 16
// bytes, or null for a row without a GUID.
template <class Take>
KeskError ReadRowsAbove(IndexStore& store, const GuidColumn& column, const GuidLayout& layout, const std::string& table,
                        uint64_t from, const char* what, Take take) {
    sqlite3_stmt* stmt = nullptr;
    // A node table that derives GUIDs from paths hands its rows' parents and names: the GUIDs are
    // derived here, each folder's path read once for its run of children (the whole statement
    // reads one snapshot). A version table's derived GUIDs come from the SQL expression.
    const bool fromPaths = layout.derived && layout.imageTable.empty();
    KeskError err = store.Prepare("SELECT id, " +
                                      (fromPaths ? layout.column + ", parent, name" : layout.Expression(column, table, table)) +
                                      " FROM " + table + " WHERE id > ?1 ORDER BY id",
                                  stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(from));
    FolderPaths folders;
    if (fromPaths) folders.Reset(layout.DirectoryTable(column, table));
    std::string derived;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int size = sqlite3_column_bytes(stmt, 1);
        const void* guid = size == 16 ? sqlite3_column_blob(stmt, 1) : nullptr;
        if (fromPaths && size == 0) {
            const uint64_t parent = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
            const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, 3));
            const std::string_view name(text == nullptr ? "" : text, static_cast<size_t>(sqlite3_column_bytes(stmt, 3)));
            const std::string* path = parent == 0 ? nullptr : folders.PathOf(store, parent);
            derived = parent != 0 && path == nullptr ? std::string()
                                                      : DerivedNodeGuid(layout.rule, parent == 0,
                                                                        path == nullptr ? std::string_view() : *path, name);
            guid = derived.size() == 16 ? derived.data() : nullptr;
        }
        take(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)), static_cast<const char*>(guid));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, what);
    return KeskError();
}

void AddToBatch(SortedRowBatch& batch, bool whole, const char* guid, uint64_t id) {
    if (whole) {
        batch.Add(guid, static_cast<int64_t>(id));
    } else {
        batch.AddNumber(GuidKey(guid), static_cast<int64_t>(id));
    }
}

// Writes batch (sorted) into the merged GUIDs of table: into its key blocks where the file keeps
// them (keys, not whole GUIDs), else into its table of a pair per entry (files made before the
// blocks), in one statement whose cursor stays where the last pair went. row names the table's
// column of row ids.
KeskError WriteMergedPairs(IndexStore& store, const std::string& table, bool blocks, bool whole,
                           const std::string& row, const SortedRowBatch& batch) {
    if (blocks && !whole) return GuidKeyBlocks::Merge(store, table, batch);
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("INSERT OR IGNORE INTO " + RowGuidSet::GuidTableOf(table, whole) + " (" +
                                      (whole ? "guid" : "key") + ", " + row + ") SELECT " + (whole ? "key" : "number") +
                                      ", row FROM sorted_row_batch(?1) ORDER BY " + (whole ? "key" : "number") + ", row",
                                  stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    batch.Bind(stmt, 1);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the batch goes with the caller's scope
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "merge GUIDs");
    return KeskError();
}

// A merge of a few rows into a large GUID table rewrites nearly every page of it, as each row lands
// on a page of its own: a job of 1% rewrote the whole table at its commit. Where merging waits
// until the rows above the "merged up to" id are this share of those below it, the rewrite is paid
// once for many small jobs, and each row is still rewritten a bounded number of times. Until then
// the rows are served by the set (read back once by a new process).
constexpr uint64_t kUnmergedShareToMerge = 8;  // one row in 8 of those merged
// A search of the merged blocks costs about what reading this many merged keys into the filter
// does (MergedKeyFilter).
constexpr uint64_t kMergedKeysPerSearch = 64;

// learnt: the sets that searches on store's connection fill (its rollback watchers); the one of
// table may stand in for reading its rows back. whenDue: merge only once the unmerged rows reach
// their share (kUnmergedShareToMerge).
KeskError MergeTable(IndexStore& store, const GuidColumn& column, const std::string& table,
                     const std::vector<std::shared_ptr<IndexStore::RollbackWatcher>>& learnt, bool whenDue) {
    int64_t exists = 0;
    KeskError err = store.QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" +
                                       table + "'",
                                   {}, exists);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (exists == 0) return KeskError();  // a view whose tables were never made has no rows
    MergedGuids merged;
    err = RowGuidSet::ReadMerged(store, column, table, merged);
    if (err.IsError()) return err.Push(IDX_HERE);
    GuidLayout layout;
    err = GuidLayout::Read(store, column, table, layout);
    if (err.IsError()) return err.Push(IDX_HERE);
    const bool blocks = layout.keyBlocks && !merged.whole;
    const std::string guidTable = RowGuidSet::GuidTableOf(table, merged.whole);
    const std::string row = column.row;
    const std::string keyColumn = merged.whole ? "guid" : "key";
    // A file made before the blocks keeps its table of pairs, made at its first merge. Index files
    // made before the GUID tables kept an index on the table: it goes, so that inserts stop paying
    // for it.
    err = store.Execute((blocks ? std::string()
                                : "CREATE TABLE IF NOT EXISTS " + guidTable + " (" + keyColumn +
                                      (merged.whole ? " BLOB" : " INTEGER") + " NOT NULL, " + row +
                                      " INTEGER NOT NULL, PRIMARY KEY (" + keyColumn + ", " + row + ")) WITHOUT ROWID;") +
                        " DROP INDEX IF EXISTS " + table + "_" + column.oldIndex + ";");
    if (err.IsError()) return err.Push(IDX_HERE);
    int64_t highest = 0;
    err = store.QueryInt("SELECT ifnull(max(id), 0) FROM " + table, {}, highest);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (static_cast<uint64_t>(highest) <= merged.upTo) return KeskError();
    // Row ids are dense: the ids on either side of the merged one count the rows.
    if (whenDue && (static_cast<uint64_t>(highest) - merged.upTo) * kUnmergedShareToMerge < merged.upTo) {
        return KeskError();
    }
    // Sorted here, then written in one pass, so that the GUID table's pages are each written once,
    // in order (SQLite's own sort of the same rows cost four times as much). A row given its GUID
    // after it was written may be there already (NoteGuidGiven).
    SortedRowBatch batch;
    // The job's searches have learnt its rows already, as the set that serves them: taking them
    // from there spares reading every row back.
    bool taken = false;
    for (size_t i = 0; i < learnt.size() && !taken; ++i) {
        auto* set = dynamic_cast<RowGuidSet*>(learnt[i].get());
        if (set == nullptr || !set->Serves(column)) continue;
        err = set->TakeUnmerged(store, table, merged, static_cast<uint64_t>(highest), batch, taken);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (!taken) {
        batch.Reserve(
            static_cast<size_t>(std::min(static_cast<uint64_t>(highest) - merged.upTo, kReservedRowsAtMost)));
        err = ReadRowsAbove(store, column, layout, table, merged.upTo, "read GUIDs to merge",
                            [&](uint64_t id, const char* guid) {
                                if (guid != nullptr) AddToBatch(batch, merged.whole, guid, id);  // 16 bytes or none
                            });
        if (err.IsError()) return err.Push(IDX_HERE);
        batch.Sort();
    }
    err = WriteMergedPairs(store, table, blocks, merged.whole, row, batch);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeptBasis basis;
    basis.maxVersion = static_cast<uint64_t>(highest);
    err = store.SetKeptState(MergedKeyOf(column, table, merged.whole), EncodeKeptBasis(basis));
    if (err.IsError()) return err.Push(IDX_HERE);
    if (blocks) {
        // The sets watching this connection hear of its rollback: they may take the merge now.
        for (const auto& watcher : learnt) {
            auto* set = dynamic_cast<RowGuidSet*>(watcher.get());
            if (set == nullptr || !set->Serves(column)) continue;
            set->TookMerge(table, merged.upTo, static_cast<uint64_t>(highest), batch);
        }
    }
    return KeskError();
}

// The statement that finds the lowest row id of a GUID among the merged rows of table, through its
// GUID table: of whole GUIDs, or of keys, each hit then compared with its row's GUID.
std::string FindMergedSql(const GuidColumn& column, const GuidLayout& layout, const std::string& table, bool whole) {
    const std::string row = column.row;
    const std::string guidTable = RowGuidSet::GuidTableOf(table, whole);
    if (whole) return "SELECT " + row + " FROM " + guidTable + " WHERE guid = ?1 ORDER BY " + row + " LIMIT 1";
    return "SELECT g." + row + " FROM " + guidTable + " AS g CROSS JOIN " + table + " AS t ON t.id = g." + row +
           " WHERE g.key = ?2 AND " + layout.Expression(column, table, "t") + " = ?1 ORDER BY g." + row + " LIMIT 1";
}

// The statement that finds the lowest row id of a GUID among the ids in (?1, ?2] of table (a range
// of the table read by id, not by GUID).
std::string FindInRangeSql(const GuidColumn& column, const GuidLayout& layout, const std::string& table) {
    return "SELECT id FROM " + table + " WHERE id > ?1 AND id <= ?2 AND " + layout.Expression(column, table, table) +
           " = ?3 ORDER BY id LIMIT 1";
}

// The lowest row id whose GUID is guid among the merged rows of table (0 when none), by sql
// (FindMergedSql), which runs once for each item an incremental job plays. Only the GUID table's
// held rows are written first: the rows table (and the tables its GUIDs derive from) hold back are
// added rows, above every merged row and every row one refers to, so none of them can answer.
KeskError FindMerged(IndexStore& store, const std::string& table, const std::string& sql, bool whole,
                     const std::string& guid, uint64_t& rowId) {
    rowId = 0;
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.PrepareReading(RowGuidSet::GuidTableOf(table, whole), sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_blob(stmt, 1, guid.data(), 16, SQLITE_STATIC);
    if (!whole) sqlite3_bind_int64(stmt, 2, GuidKey(guid.data()));
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) rowId = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a GUID");
    return KeskError();
}

// The lowest row id whose GUID is guid among the ids in (from, to] (0 when none), by sql
// (FindInRangeSql).
KeskError FindInRange(IndexStore& store, const std::string& sql, uint64_t from, uint64_t to, const std::string& guid,
                      uint64_t& rowId) {
    rowId = 0;
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(from));
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(to));
    sqlite3_bind_blob(stmt, 3, guid.data(), static_cast<int>(guid.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) rowId = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a GUID by id");
    return KeskError();
}

}  // namespace

// The texts of a set's searches of its table, made once its layout is known: a search by GUID runs
// for every item an incremental job plays, and building its text (the derived GUID's expression)
// cost about half the search.
struct RowGuidSet::SearchTexts {
    SearchTexts(const GuidColumn& column, const GuidLayout& layout, const std::string& table)
        : mergedKeys(FindMergedSql(column, layout, table, false)),
          mergedWhole(FindMergedSql(column, layout, table, true)),
          mergedBlocks(GuidKeyBlocks::FindSql(table)),
          blocksTable(GuidKeyBlocks::TableOf(table)),
          inRange(FindInRangeSql(column, layout, table)),
          keyBlocks(layout.keyBlocks) {}
    const std::string& Merged(bool whole) const { return whole ? mergedWhole : mergedKeys; }

    const std::string mergedKeys;
    const std::string mergedWhole;
    const std::string mergedBlocks;
    const std::string blocksTable;
    const std::string inRange;
    const bool keyBlocks;  // the merged keys are in blocks (unless the file keeps whole GUIDs)
};

std::string GuidLayout::DirectoryTable(const GuidColumn& guid, const std::string& table) const {
    return table.substr(0, table.size() - std::strlen(guid.table)) + guid.derivedFrom;
}

std::string GuidLayout::Expression(const GuidColumn& guid, const std::string& table, const std::string& ref) const {
    if (!derived) return ref + "." + column;
    if (!imageTable.empty()) {
        return VersionGuidExpression(column, ref, table.substr(0, table.size() - std::strlen(guid.table)), imageTable,
                                     sizeColumn);
    }
    return NodeGuidExpression(column, rule, ref, DirectoryTable(guid, table));
}

KeskError GuidLayout::Read(IndexStore& store, const GuidColumn& guid, const std::string& table, GuidLayout& layout) {
    layout = GuidLayout();
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT name FROM pragma_table_info(?1)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                               static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        if (name == guid.guid) layout.column = name;
        if (name == kVersionSizeKeptWideColumn) layout.sizeColumn = name;
        const bool derived = guid.derivedFrom != nullptr ? NodeGuidRuleOf(name, layout.rule)
                                                         : VersionGuidImageTableOf(name, layout.imageTable);
        if (derived) {
            layout.derived = true;
            layout.column = name;
        }
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read a table's layout");
    if (layout.column.empty()) return KeskError();  // not made yet: it is asked again
    err = GuidKeyBlocks::Kept(store, table, layout.keyBlocks);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

int64_t GuidKey(const char* guid) {
    // Each half read most significant byte first, so that every host makes the same key (keys are
    // stored).
    return GuidKeyOfHalves(ReadBigEndian64(guid), ReadBigEndian64(guid + 8));
}

int64_t GuidKeyOfHalves(uint64_t high, uint64_t low) {
    // Mixed so that every byte moves the low 32 bits kept.
    uint64_t mixed = high ^ (low * 0x9E3779B97F4A7C15ull);
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDull;
    mixed ^= mixed >> 33;
    mixed *= 0xC4CEB9FE1A85EC53ull;
    mixed ^= mixed >> 33;
    return static_cast<int32_t>(static_cast<uint32_t>(mixed));  // a signed 32-bit value: 4 bytes stored
}

KeskError RowGuidSet::ReadMerged(IndexStore& store, const GuidColumn& column, const std::string& table,
                                 MergedGuids& merged) {
    merged = MergedGuids();
    // A file keeps one layout from its first merge on: its keys, or (made before them) whole GUIDs.
    // A file with neither merged nothing yet, and takes keys.
    std::string body;
    bool found = false;
    for (bool whole : {false, true}) {
        KeskError err = store.GetKeptState(MergedKeyOf(column, table, whole), body, found);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!found) continue;
        KeptBasis basis;
        if (!DecodeKeptBasis(body, basis)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Damaged record of the merged GUIDs of [%s]",
                                           table.c_str());
        }
        merged.upTo = basis.maxVersion;
        merged.whole = whole;
        return KeskError();
    }
    return KeskError();
}

KeskError RowGuidSet::MergeAll(IndexStore& store) { return Merge(store, false); }

KeskError RowGuidSet::MergeWhereDue(IndexStore& store) { return Merge(store, true); }

KeskError RowGuidSet::Merge(IndexStore& store, bool whenDue) {
    if (!store.InTransaction()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "GUIDs are merged only inside a transaction");
    }
    std::vector<int64_t> views;
    KeskError err = store.ViewNumbersOfType(kDbViewFS, views);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::vector<std::shared_ptr<IndexStore::RollbackWatcher>> learnt = store.Watchers();
    for (int64_t view : views) {
        for (const GuidColumn* column : {&kVersionGuidColumn, &kObjectGuidColumn}) {
            err = MergeTable(store, *column, "v" + std::to_string(view) + "_" + column->table, learnt, whenDue);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    // What searches on this connection learnt of the "merged up to" ids is stale now.
    store.NoteUndo();
    return KeskError();
}

KeskError RowGuidSet::MergeAgain(IndexStore& store, const GuidColumn& column, const std::string& table) {
    if (!store.InTransaction()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "GUIDs are merged only inside a transaction");
    }
    MergedGuids merged;
    KeskError err = ReadMerged(store, column, table, merged);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (merged.upTo > 0) {
        bool blocks = false;
        err = GuidKeyBlocks::Kept(store, table, blocks);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = store.Execute("DELETE FROM " +
                            (blocks && !merged.whole ? GuidKeyBlocks::TableOf(table) : GuidTableOf(table, merged.whole)));
        if (err.IsError()) return err.Push(IDX_HERE);
        err = store.SetKeptState(MergedKeyOf(column, table, merged.whole), EncodeKeptBasis(KeptBasis{}));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    for (const auto& watcher : store.Watchers()) {
        auto* set = dynamic_cast<RowGuidSet*>(watcher.get());
        if (set != nullptr && set->Serves(column)) set->RolledBack();
    }
    err = MergeTable(store, column, table, {}, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    store.NoteUndo();
    return KeskError();
}

void RowGuidSet::ForgetLocked() {
    m_unmerged.Clear();
    m_searches.reset();
    m_started = false;
    m_base = 0;
    m_covered = 0;
    m_held = 0;
    m_learntOutsideWrites = 0;
    m_wholeEpoch = 0;
    m_mergedKeys.Clear();
}

bool RowGuidSet::BlocksMayHold(IndexStore& store, const std::string& table, uint64_t upTo, int64_t key) {
    if (&m_column != &kVersionGuidColumn || !LayoutKnown() || m_table != table) return true;
    // Only a newer merge is read: a connection whose snapshot is older than the one read last
    // searches the blocks, so that readers of older snapshots do not read the keys again by turns.
    // Reading the merged keys costs what a search of the blocks costs per kMergedKeysPerSearch
    // keys: they are read once the searches that went to the blocks cost as much, so that a
    // process that searches little (a small job after a start) never pays more than twice what it
    // needed.
    if (upTo > m_mergedKeys.UpTo()) {
        if (m_searchesUpTo != upTo) {
            m_searchesUpTo = upTo;
            m_searchesBeforeRead = 0;
        }
        if (++m_searchesBeforeRead * kMergedKeysPerSearch >= upTo) {
            // Only speed depends on the filter: a failed read leaves the searches to the blocks,
            // which answer for themselves, and is tried again only after as many searches.
            m_searchesBeforeRead = 0;
            (void)m_mergedKeys.Read(store, GuidKeyBlocks::TableOf(table), upTo);
        }
    }
    return !m_mergedKeys.Serves(upTo) || m_mergedKeys.MayHold(key);
}

void RowGuidSet::TookMerge(const std::string& table, uint64_t from, uint64_t to, const SortedRowBatch& batch) {
    MutexLock lock(m_mutex);
    if (&m_column != &kVersionGuidColumn || !LayoutKnown() || m_table != table) return;
    m_mergedKeys.TakeMerge(from, to, batch);
}

void RowGuidSet::RolledBack() {
    MutexLock lock(m_mutex);
    ForgetLocked();
}

void RowGuidSet::Prefetch(const std::string& guid) {
    if (guid.size() == 16) m_unmerged.Prefetch(KeyOrderOf(guid.data()));
}

void RowGuidSet::LearnRow(uint64_t rowId, const char* guid) {
    // Once a row lies beyond what a slot holds, the rows after it stay out too, so that the set
    // holds every row up to m_held.
    if (m_held == m_covered && rowId - m_base <= RowsByGuidKey::kOffsetsAtMost) {
        if (guid != nullptr) m_unmerged.Add(KeyOrderOf(guid), rowId - m_base);
        m_held = rowId;
    }
    m_covered = rowId;
}

KeskError RowGuidSet::KnowLayout(IndexStore& store) {
    if (LayoutKnown()) return KeskError();
    KeskError err = GuidLayout::Read(store, m_column, m_table, m_layout);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A table not made yet (as this connection sees it) is asked again.
    if (!m_layout.column.empty()) m_searches = std::make_shared<const SearchTexts>(m_column, m_layout, m_table);
    return KeskError();
}

bool RowGuidSet::IsWholeFor(const IndexStore& store, const std::string& table, uint64_t merged,
                            uint64_t tableWrites) const {
    return m_wholeEpoch != 0 && store.InTransaction() && m_wholeEpoch == store.UndoEpoch() &&
           m_wholeWrites == tableWrites && m_wholeCovered == m_covered && m_base == merged && m_started &&
           LayoutKnown() && m_table == table;
}

void RowGuidSet::MarkWhole(const IndexStore& store, uint64_t tableWrites) {
    if (!store.InTransaction()) return;  // without the write lock, another writer may add rows at any moment
    m_wholeEpoch = store.UndoEpoch();
    m_wholeWrites = tableWrites;
    m_wholeCovered = m_covered;
}

KeskError RowGuidSet::CatchUp(IndexStore& store, const std::string& table, uint64_t merged, uint64_t tableWrites) {
    if (m_table != table) {
        ForgetLocked();
        m_table = table;
    }
    KeskError err = KnowLayout(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!m_started || merged > m_base) {
        // A newer merge holds the set's lower versions now: they leave it.
        if (m_started && merged < m_covered) {
            m_unmerged.KeepAbove(merged - m_base);
            m_held = std::max(m_held, merged);  // the rows it did not hold stay out until merged
        } else {
            m_unmerged.Clear();
            m_covered = merged;
            m_held = merged;
        }
        m_started = true;
        m_base = merged;
    }
    // The rows added since the last search: usually none, or the one this log just added.
    auto learn = [&](uint64_t id, const char* guid) {
        m_mutex.AssertHeld();  // called by ReadRowsAbove, within this function
        if (id != 0) LearnRow(id, guid);
    };
    const uint64_t coveredBefore = m_covered;
    err = ReadRowsAbove(store, m_column, m_layout, table, m_covered, "read new rows", learn);
    if (err.IsError()) {
        ForgetLocked();
        return err.Push(IDX_HERE);
    }
    if (m_covered != coveredBefore && !store.InTransaction()) m_learntOutsideWrites = m_covered;
    if (LayoutKnown()) MarkWhole(store, tableWrites);
    return KeskError();
}

KeskError RowGuidSet::TakeUnmerged(IndexStore& store, const std::string& table, const MergedGuids& merged,
                                   uint64_t highest, SortedRowBatch& batch, bool& taken) {
    taken = false;
    // The set keeps keys, not the whole GUIDs of a file that merges those: the rows are read.
    if (!store.InTransaction() || merged.whole) return KeskError();
    MutexLock lock(m_mutex);
    if (m_table != table) return KeskError();  // another view's set, or one that never read table
    KeskError err = CatchUp(store, table, merged.upTo, store.RowWritesOf(table));
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_base != merged.upTo || m_covered != highest || m_held != m_covered || m_learntOutsideWrites > merged.upTo) {
        return KeskError();
    }
    batch.Reserve(m_unmerged.Size());
    const uint64_t base = m_base;
    m_unmerged.ForEachByHome([&](uint32_t key, uint64_t offset) {
        batch.AddNumber(KeyOfOrder(key), static_cast<int64_t>(base + offset));
    });
    // Nearly in order: only the rows of a run that pushed each other past their homes are out of it.
    batch.SortNearlyInOrder();
    taken = true;
    return KeskError();
}

KeskError RowGuidSet::Find(IndexStore& store, const std::string& table, const MergedGuids& merged,
                           uint64_t tableWrites, const std::string& guid, std::vector<uint64_t>& candidates) {
    candidates.clear();
    if (guid.size() != 16) return KeskError();  // rows carry 16 bytes or none
    uint64_t base = 0;
    uint64_t held = 0;
    uint64_t covered = 0;
    std::shared_ptr<const SearchTexts> searches;  // held past the lock: a rollback may drop the set's own
    bool searchesBlocks = true;  // the merged keys' blocks may hold the GUID's key (MergedKeyFilter)
    {
        MutexLock lock(m_mutex);
        if (!IsWholeFor(store, table, merged.upTo, tableWrites)) {
            KeskError err = CatchUp(store, table, merged.upTo, tableWrites);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        base = m_base;
        held = m_held;
        covered = m_covered;
        m_unmerged.ForEachOfKey(KeyOrderOf(guid.data()), [&](uint64_t offset) { candidates.push_back(base + offset); });
        const bool readsTable = merged.upTo > 0 || base > merged.upTo || covered > held;
        if (readsTable && (!LayoutKnown() || m_table != table)) {
            searches = std::make_shared<const SearchTexts>(m_column, m_layout, table);
        } else if (readsTable) {
            searches = m_searches;
            searchesBlocks = merged.upTo > 0 && searches->keyBlocks && !merged.whole &&
                             BlocksMayHold(store, table, merged.upTo, GuidKey(guid.data()));
        }
    }
    // Rows of one key are few (one row in 4 billion shares a GUID's key by chance).
    std::sort(candidates.begin(), candidates.end());
    // The merged rows and the rows below the set's base come first: their ids are the lower. The
    // searches of tables of pairs and of rows by id compare whole GUIDs, so a hit is the answer;
    // the rows of a key in blocks come unchecked, as the set's do, ahead of everything above them.
    uint64_t rowId = 0;
    size_t mergedRows = 0;
    if (merged.upTo > 0 && searches->keyBlocks && !merged.whole) {
        const size_t setRows = candidates.size();
        if (searchesBlocks) {
            KeskError err = GuidKeyBlocks::Find(store, searches->blocksTable, searches->mergedBlocks,
                                                GuidKey(guid.data()), candidates);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        mergedRows = candidates.size() - setRows;
        std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(setRows), candidates.end());
    } else if (merged.upTo > 0) {
        KeskError err = FindMerged(store, table, searches->Merged(merged.whole), merged.whole, guid, rowId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (rowId == 0 && base > merged.upTo) {
        // This connection's snapshot is older than the merge the set was last cut at.
        KeskError err = FindInRange(store, searches->inRange, merged.upTo, base, guid, rowId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (rowId != 0) {
        candidates.resize(mergedRows);
        candidates.push_back(rowId);
        return KeskError();
    }
    if (covered > held) {
        KeskError err = FindInRange(store, searches->inRange, held, covered, guid, rowId);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (rowId != 0) candidates.push_back(rowId);
    }
    return KeskError();
}

KeskError RowGuidSet::NoteGuidGiven(IndexStore& store, const std::string& table, const MergedGuids& merged,
                                    uint64_t rowId, const std::string& guid) {
    if (guid.size() != 16) return KeskError();
    if (rowId > merged.upTo) {
        // Above the merged rows: the set learns it now, whether or not it has read the row yet. A
        // reader sharing the set may read the row next, as committed without the GUID, and the set
        // would then never read it again: the writer's own searches must still find it. A
        // connection that does not see the new GUID yet finds the row and refuses it.
        MutexLock lock(m_mutex);
        if (m_table != table) {
            ForgetLocked();
            m_table = table;
        }
        if (!m_started) {
            m_started = true;
            m_base = merged.upTo;
            m_covered = merged.upTo;
            m_held = merged.upTo;
        }
        // A row beyond what a slot holds is searched in the table, where it has its GUID.
        if (rowId > m_base && rowId - m_base <= RowsByGuidKey::kOffsetsAtMost) {
            m_unmerged.Add(KeyOrderOf(guid.data()), rowId - m_base);
        }
        return KeskError();
    }
    bool blocks = false;
    KeskError err = GuidKeyBlocks::Kept(store, table, blocks);
    if (err.IsError()) return err.Push(IDX_HERE);
    SortedRowBatch given;
    AddToBatch(given, merged.whole, guid.data(), rowId);
    given.Sort();
    err = WriteMergedPairs(store, table, blocks, merged.whole, m_column.row, given);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RowGuidSet::NoteRowAdded(IndexStore& store, const std::string& table, const MergedGuids& merged,
                                   uint64_t tableWrites, uint64_t rowId, const std::string& guid) {
    MutexLock lock(m_mutex);
    if (m_table == table && m_started && m_base == merged.upTo && rowId == m_covered + 1) {
        // The set holds every row below this one: it is read as it was written.
        LearnRow(rowId, guid.size() == 16 ? guid.data() : nullptr);
        if (!store.InTransaction()) m_learntOutsideWrites = rowId;  // as a catch-up would count it
        if (LayoutKnown()) MarkWhole(store, tableWrites);
        return KeskError();
    }
    KeskError err = CatchUp(store, table, merged.upTo, tableWrites);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void GuidSearch::Attached(IndexStore* store) {
    m_mergedEpoch = 0;
    if (store != nullptr) store->WatchRollbacks(m_set);
}

KeskError GuidSearch::ReadMerged(IndexStore& store, const std::string& table) {
    if (store.InTransaction() && m_mergedEpoch == store.UndoEpoch()) return KeskError();
    KeskError err = RowGuidSet::ReadMerged(store, m_column, table, m_merged);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_mergedEpoch = store.InTransaction() ? store.UndoEpoch() : 0;
    return KeskError();
}

KeskError GuidSearch::Find(IndexStore& store, const std::string& table, uint64_t tableWrites, const std::string& guid,
                           std::vector<uint64_t>& candidates) {
    candidates.clear();
    KeskError err = ReadMerged(store, table);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_set->Find(store, table, m_merged, tableWrites, guid, candidates);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError GuidSearch::NoteRowAdded(IndexStore& store, const std::string& table, uint64_t tableWrites,
                                   uint64_t rowId, const std::string& guid) {
    KeskError err = ReadMerged(store, table);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_set->NoteRowAdded(store, table, m_merged, tableWrites, rowId, guid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError GuidSearch::NoteGuidGiven(IndexStore& store, const std::string& table, uint64_t rowId,
                                    const std::string& guid) {
    KeskError err = ReadMerged(store, table);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_set->NoteGuidGiven(store, table, m_merged, rowId, guid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
