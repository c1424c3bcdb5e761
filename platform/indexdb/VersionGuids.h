// The searches of a file-system view's rows by a GUID column (versions by version GUID, nodes by
// object GUID), without an index on the table that every insert would rewrite at a random place (a
// GUID is a random key: such an index dirties pages all over the file at every log's commit and
// makes the cost per item grow with the index). A search is served from three parts, lowest row
// ids first:
// - the merged GUIDs: each GUID of the rows up to a kept "merged up to" row id, with at least its
//   lowest row, under a 32-bit key made from the whole GUID (GuidKey), in key order; a hit is a
//   row whose GUID is then compared. A table made from now on keeps them in blocks of sorted
//   (key, row) pairs ("<table>_guid_block", GuidKeyBlocks.h), made with the table; a file made
//   before keeps them one pair per entry of a table "<table>_guid_key" (key, row), made at its
//   first merge, or, merged before keys were, as whole GUIDs ("<table>_guid" (guid, row), with its
//   own "merged up to" record): each file goes on with the layout it has. A job's commit
//   merges the rows added since, sorted, in its own transaction (MergeWhereDue), once they are
//   enough to pay for rewriting the GUID table's pages (a small job's rows wait for later jobs'):
//   from the set below when it holds exactly those rows, each GUID with its lowest row id only
//   (all a search asks for), else read back from the table;
// - the rows above that id: a set in memory (RowGuidSet), one per table of an open index, shared by
//   every connection that opens the view through the database cache (the logs of a job, browse
//   threads). It holds the rows from its base (a "merged up to" id) to the highest id it has read,
//   each under its GUID's key, as the merged GUIDs are (a search names every row of the key, and
//   the caller compares each row's GUID, lowest first), and catches up from the rows above that id before each search; a writer that adds a row next
//   above the highest it holds tells it the row's GUID (NoteRowAdded), so that row is not read back.
//   Inside a write transaction that has seen the set hold every row it sees, a search skips the
//   catch-up for as long as no row was written to the table through that connection since (its
//   count, IndexStore::RowWritesOf) and nothing was rolled back: the write lock keeps other writers
//   out, so a writer that tells the set of each row it adds reads none of them back;
// - a reader whose snapshot is older than the set's base (a merge committed since it began) reads
//   the rows between its own "merged up to" id and that base from the table, by id.
// A search therefore finds the lowest row id of a GUID, as an index in (GUID, id) order did, as
// the asking connection sees the rows, at every moment.
//
// Rows are never deleted, and their ids only grow, except that the ids of rolled-back rows are
// given again: every connection a set is read through tells it of a rollback of rows it wrote
// (IndexStore::RollbackWatcher), and the set then starts again from the rows. A version's GUID never
// changes once written; a node's object GUID may be given later to a node written without one
// (NoteGuidGiven).
//
// Ownership: shared (std::shared_ptr) by the view cache of the database cache and the tables using
// it. Thread rules: every operation is safe from any thread; a search runs on the asking
// connection's thread, with the set's own mutex held while it reads into the set.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/BigEndian.h"
#include "base/KeskError.h"
#include "base/Mutex.h"
#include "indexdb/IndexStore.h"
#include "indexdb/MergedKeyFilter.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/RowsByGuidKey.h"

namespace I2 {

class SortedRowBatch;

// Which GUID column of a file-system view's tables a set serves.
struct GuidColumn {
    const char* table;      // the table's name after its view's "v<N>_" prefix
    const char* guid;       // its GUID column (16 bytes, or none)
    const char* row;        // the row-id column of its GUID table
    const char* mergedKey;  // the prefix of its "merged up to" record's key (GUID keys)
    const char* wholeMergedKey;  // the same of a file whose GUIDs were merged whole
    const char* oldIndex;   // the index on the GUID that index files made before kept on the table
    // The table a node table's rows derive most GUIDs from, in tables made from now on
    // (NodeObjectGuids.h); null for versions, whose GUIDs derive from several (VersionRowGuids.h).
    const char* derivedFrom;
};
inline constexpr GuidColumn kVersionGuidColumn{"version", "guid", "version", "version_guid_keys_merged:",
                                               "version_guids_merged:", "by_guid", nullptr};
inline constexpr GuidColumn kObjectGuidColumn{"node", "object_guid", "node", "node_guid_keys_merged:",
                                              "node_guids_merged:", "by_object_guid", "directory"};

// How a table of one view stores its GUID column: whole, or derived where it can (a node's from
// its path, a version's from its node, its job and its own columns).
struct GuidLayout {
    bool derived = false;
    std::string column;  // the stored column's name; empty when the table has none (not made yet)
    NodeGuidRule rule;   // when a node table's GUIDs are derived
    std::string imageTable;  // when a version table's GUIDs are derived: where its jobs are read
    std::string sizeColumn = "app_size";  // a version table's size column, as the table names it
    // The merged keys are kept in blocks (GuidKeyBlocks.h), not a pair per entry: a table made from
    // now on. Whole GUIDs (MergedGuids::whole) are kept as they are, whatever this says.
    bool keyBlocks = false;
    // The SQL expression of a row's GUID (null for none): the table is named ref in the statement.
    std::string Expression(const GuidColumn& guid, const std::string& table, const std::string& ref) const;
    // The view's table the GUIDs are derived from (its directory table). REQUIRES: derived.
    std::string DirectoryTable(const GuidColumn& guid, const std::string& table) const;
    static KeskError Read(IndexStore& store, const GuidColumn& guid, const std::string& table, GuidLayout& layout);
};

// The key a merged row is kept under: 32 bits mixed from all 16 bytes of its GUID, so that GUIDs
// alike in most of their bytes still spread. A key is shared by few rows even in a large index
// (one in 4 billion per other row); keeping the whole GUID would cost 12 bytes more per row in each
// GUID table. Keys are stored: this function never changes.
int64_t GuidKey(const char* guid);
// The same of the GUID whose halves, each read most significant byte first, are high and low.
int64_t GuidKeyOfHalves(uint64_t high, uint64_t low);

// How far a table's rows are merged, and into which GUID table.
struct MergedGuids {
    uint64_t upTo = 0;        // every row up to this id is in the GUID table; 0: none yet
    bool whole = false;       // the file keeps whole GUIDs ("<table>_guid"), not their keys
};

class RowGuidSet : public IndexStore::RollbackWatcher {
public:
    explicit RowGuidSet(const GuidColumn& column) : m_column(column) {}

    // The ids of the rows of table that may have guid (16 bytes), lowest first, as store's
    // connection sees them: the lowest row whose GUID is guid is the first of them whose row has
    // it, and none has it when none does. merged is how far the table is merged in store's view
    // (ReadMerged); tableWrites is store's count of the table's row writes
    // (IndexStore::RowWritesOf). The set knows its rows by their GUIDs' keys, so rows of another
    // GUID of the same key are among them, and a rolled-back row's id may name another row for a
    // moment: the caller checks each against its row.
    KeskError Find(IndexStore& store, const std::string& table, const MergedGuids& merged, uint64_t tableWrites,
                   const std::string& guid, std::vector<uint64_t>& candidates);
    // Rows written through a connection reading this set were rolled back: start again.
    void RolledBack() override;
    // A search for guid (16 bytes), or the note of a row with it, is about to come: the place the
    // set would probe for it is brought into the processor's cache meanwhile. The set is large and
    // its probes land at random, so each would otherwise wait for memory. Only speed depends on it:
    // it takes no lock, and reads only what the set of rows publishes for it (RowsByGuidKey).
    void Prefetch(const std::string& guid) NO_THREAD_SAFETY_ANALYSIS;

    // How far the table's rows are in its GUID table, and which one that is.
    static KeskError ReadMerged(IndexStore& store, const GuidColumn& column, const std::string& table,
                                MergedGuids& merged);
    // Merges the rows above the "merged up to" id of each GUID column of every file-system view of
    // the store into their GUID tables. REQUIRES: a transaction is open on the store (the job's commit).
    static KeskError MergeAll(IndexStore& store);
    // The same for each table whose rows above the "merged up to" id are at least an eighth of those
    // below it (every table not merged yet): a job's commit, which leaves a small job's rows to the
    // set until enough have gathered. REQUIRES: a transaction is open on the store.
    static KeskError MergeWhereDue(IndexStore& store);
    // Merges every row of table again, from its GUIDs as they are now, keeping the file's layout of
    // merged GUIDs: the GUIDs of rows already merged were rewritten. The sets watching store's
    // connection forget what they learnt of the column. REQUIRES: a transaction is open on store.
    static KeskError MergeAgain(IndexStore& store, const GuidColumn& column, const std::string& table);
    // The GUID table of table: of GUID keys, or of whole GUIDs in a file that began with those.
    static std::string GuidTableOf(const std::string& table, bool whole) {
        return table + (whole ? "_guid" : "_guid_key");
    }

    // Adds to batch the keys of the GUIDs of table's rows above merged.upTo, each with its row id,
    // and sorts it by key then row, when the set holds exactly those rows as store sees them,
    // highest being the highest row id there, and the GUID table keeps keys (not merged.whole);
    // taken says whether it did (nothing is added otherwise, and the caller reads the rows). A
    // GUID's later rows come too, as they do from the rows: a search takes the lowest row that
    // matches. REQUIRES: store holds a write transaction.
    KeskError TakeUnmerged(IndexStore& store, const std::string& table, const MergedGuids& merged, uint64_t highest,
                           SortedRowBatch& batch, bool& taken);
    bool Serves(const GuidColumn& column) const { return &m_column == &column; }
    // The rows of table above from, up to to, were merged as batch (sorted number keys) through
    // store's open transaction: the filter of merged keys takes them (a rollback of that
    // transaction reaches RolledBack, and clears it).
    void TookMerge(const std::string& table, uint64_t from, uint64_t to, const SortedRowBatch& batch);

    // The row rowId of table (merged up to merged) was given its GUID after it was written: searches
    // find it by that GUID from now on. REQUIRES: the row was updated in store's open transaction.
    KeskError NoteGuidGiven(IndexStore& store, const std::string& table, const MergedGuids& merged,
                            uint64_t rowId, const std::string& guid);
    // The row rowId of table (merged up to merged) was just added through store's connection with
    // guid (16 bytes, or none); tableWrites counts it already. The set takes it as read when it
    // holds every row below it, so that neither a search nor the merge reads it back; otherwise it
    // catches up from the rows. REQUIRES: the row is the table's highest, as store sees it.
    KeskError NoteRowAdded(IndexStore& store, const std::string& table, const MergedGuids& merged,
                           uint64_t tableWrites, uint64_t rowId, const std::string& guid);

private:
    static KeskError Merge(IndexStore& store, bool whenDue);

    // The order of a GUID's key (GuidKey) as an unsigned number: the GUID tables' order of keys.
    static uint32_t KeyOrderOf(const char* guid) { return static_cast<uint32_t>(GuidKey(guid)) ^ 0x80000000u; }
    static int64_t KeyOfOrder(uint32_t order) { return static_cast<int32_t>(order ^ 0x80000000u); }
    // The row rowId, above m_covered, with guid (16 bytes, or null) is read.
    void LearnRow(uint64_t rowId, const char* guid) REQUIRES(m_mutex);
    // Brings the set up to the rows store sees above m_covered, first dropping what a newer merge
    // holds.
    KeskError CatchUp(IndexStore& store, const std::string& table, uint64_t merged, uint64_t tableWrites)
        REQUIRES(m_mutex);
    // The set holds every row of table store sees, as a write transaction left it (m_whole*), so a
    // search through store needs no catch-up.
    bool IsWholeFor(const IndexStore& store, const std::string& table, uint64_t merged, uint64_t tableWrites) const
        REQUIRES(m_mutex);
    // Store's write transaction sees no row of m_table beyond the set's.
    void MarkWhole(const IndexStore& store, uint64_t tableWrites) REQUIRES(m_mutex);
    // Whether the blocks of table, merged up to upTo as store sees them, may hold a pair of key:
    // false only when the filter of merged keys says none can.
    bool BlocksMayHold(IndexStore& store, const std::string& table, uint64_t upTo, int64_t key) REQUIRES(m_mutex);
    // Reads how m_table stores its GUIDs, once per table.
    KeskError KnowLayout(IndexStore& store) REQUIRES(m_mutex);
    bool LayoutKnown() const REQUIRES(m_mutex) { return m_searches != nullptr; }
    void ForgetLocked() REQUIRES(m_mutex);

    const GuidColumn& m_column;
    Mutex m_mutex;
    std::string m_table GUARDED_BY(m_mutex);  // the table the set was read from
    GuidLayout m_layout GUARDED_BY(m_mutex);  // how m_table stores its GUIDs, once known
    struct SearchTexts;
    std::shared_ptr<const SearchTexts> m_searches GUARDED_BY(m_mutex);  // made with m_layout, once it is known
    bool m_started GUARDED_BY(m_mutex) = false;  // m_base was set from a "merged up to" id
    uint64_t m_base GUARDED_BY(m_mutex) = 0;  // the set holds the rows above this id ...
    uint64_t m_covered GUARDED_BY(m_mutex) = 0;  // ... up to this one
    RowsByGuidKey m_unmerged GUARDED_BY(m_mutex);  // the rows (m_base, m_held] by their GUIDs' keys
    // The rows up to this id are in m_unmerged; the ones above it, up to m_covered, lie further above
    // the base than a slot holds, and a search reads them from the table (never in practice: a
    // merge moves the base up long before).
    uint64_t m_held GUARDED_BY(m_mutex) = 0;
    // The highest row id learnt through a connection without a write transaction: such a snapshot
    // may predate a GUID given to a row, so the set stands in for the rows at a merge only once
    // every row up to this id is merged.
    uint64_t m_learntOutsideWrites GUARDED_BY(m_mutex) = 0;
    // Where a write transaction last saw the set hold every row of m_table: its undo epoch (unique
    // across stores; 0 for none), its count of the table's row writes then, and m_covered then.
    uint64_t m_wholeEpoch GUARDED_BY(m_mutex) = 0;
    uint64_t m_wholeWrites GUARDED_BY(m_mutex) = 0;
    uint64_t m_wholeCovered GUARDED_BY(m_mutex) = 0;
    // The merged keys of m_table's blocks, for every connection that sees the merge they were
    // made at: taken from a merge through a connection this set watches (TookMerge), else read
    // from the blocks once enough searches went to them (BlocksMayHold). A merge moves the
    // "merged up to" id on, and one rolled back through a watched connection reaches RolledBack.
    // Only for versions, whose GUIDs never change once written (a merged node may be given one
    // later, which changes its blocks but not that id).
    MergedKeyFilter m_mergedKeys GUARDED_BY(m_mutex);
    // The searches of the blocks merged up to m_searchesUpTo made while the filter did not serve
    // them (BlocksMayHold).
    uint64_t m_searchesUpTo GUARDED_BY(m_mutex) = 0;
    uint64_t m_searchesBeforeRead GUARDED_BY(m_mutex) = 0;
};

// What a table keeps to search its GUID column: the set it shares, and its "merged up to" id as
// read inside the store's undo epoch (inside a writer's transaction only a merge or a rollback
// changes that id, and both move the epoch).
class GuidSearch {
public:
    explicit GuidSearch(const GuidColumn& column) : m_set(std::make_shared<RowGuidSet>(column)), m_column(column) {}
    void Share(std::shared_ptr<RowGuidSet> set) { m_set = std::move(set); }
    // The table was attached to store (or the set changed): rows it rolls back must leave the set.
    void Attached(IndexStore* store);
    // The ids of the rows of table that may have guid, lowest first (RowGuidSet::Find); the caller
    // checks each against its row. tableWrites: see RowGuidSet::Find.
    KeskError Find(IndexStore& store, const std::string& table, uint64_t tableWrites, const std::string& guid,
                   std::vector<uint64_t>& candidates);
    // See RowGuidSet::Prefetch.
    void Prefetch(const std::string& guid) { m_set->Prefetch(guid); }
    // See RowGuidSet::NoteGuidGiven.
    KeskError NoteGuidGiven(IndexStore& store, const std::string& table, uint64_t rowId, const std::string& guid);
    // See RowGuidSet::NoteRowAdded.
    KeskError NoteRowAdded(IndexStore& store, const std::string& table, uint64_t tableWrites, uint64_t rowId,
                           const std::string& guid);

private:
    KeskError ReadMerged(IndexStore& store, const std::string& table);

    std::shared_ptr<RowGuidSet> m_set;
    const GuidColumn& m_column;
    MergedGuids m_merged;
    uint64_t m_mergedEpoch = 0;  // 0: m_merged is to be read again
};

}  // namespace I2
