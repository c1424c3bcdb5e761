// VersionTableIterator walks the version rows of a result set: First positions its cursor on the
// first row whose id is in the set, Next on the following one; the cursor is not OK once the rows
// are done. Ids of the set without a row are passed over.
//
// The order is the table's (ascending version id) unless newest first is asked: then by descending
// order-by value (backup time), then descending id, so that every node's versions come newest
// first, which is what a walk that keeps the first versions of each node needs (a version's id says
// when it was indexed, not when it was backed up). Both ways of reading give the same order:
//   - by lookups (the default): the set's ids are looked up, each row reached by stepping the
//     cursor on when it lies a few rows ahead of the last one read, else by a search;
//   - with a full scan forced: the whole table is read and the rows of the set kept, which costs
//     less than one lookup per id when the set holds most of the table. Newest first, the kept rows
//     are then sorted and read again in that order.
//   - from rows kept whole by the search that made the set (UseKeptRows): each row is loaded into
//     the cursor, none read again. Only rows that are the set's exactly (every id of the set once,
//     no other) are used so; any others are passed over for the lookups.
//
// Ownership: borrows the set, the table and the kept rows (all must outlive the walk) and owns its
// cursor, so other searches of the table do not move it. Thread rules: the table's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace I2 {

class CTreeRowStore;
class ResultSet;
class VersionTable;
class VersionTableCursor;

class VersionTableIterator {
public:
    VersionTableIterator();
    ~VersionTableIterator();
    VersionTableIterator(const VersionTableIterator&) = delete;
    VersionTableIterator& operator=(const VersionTableIterator&) = delete;

    void SetForceFullScan(bool force) { m_forceFullScan = force; }
    // REQUIRES: called before First.
    void SetNewestFirst(bool newestFirst) { m_newestFirst = newestFirst; }
    // The set's rows, read whole by the search that made the set, in any order (see the top); not
    // used with a full scan forced. REQUIRES: called before First; rows outlive the walk.
    void UseKeptRows(const CTreeRowStore* rows) { m_keptRows = rows; }
    // Rows read from the table have only these columns (a bit each, as the cursor's
    // ReadOnlyColumnMask): a walk that reads few of them decodes only those; the others keep no
    // meaning. REQUIRES: called before First; the columns hold the id (and the order-by newest first).
    void ReadOnlyColumnMask(uint64_t columns) { m_columns = columns; }
    // REQUIRES: result and table outlive the walk. Null for a null set or table.
    VersionTableCursor* First(ResultSet* result, VersionTable* table);
    // REQUIRES: First was called. Null when First answered null.
    VersionTableCursor* Next();

private:
    // Moves the cursor to the row of the next id of m_ids that has one.
    VersionTableCursor* Seek();
    // Puts the cursor on the row of id, walking the ids one way (descending or not); false when
    // the id has no row.
    bool MoveTo(uint64_t id, bool descending);
    // Orders m_ids newest first (see the top).
    void SortNewestFirst();
    // Orders the kept rows in walk order into m_keptOrder; false when they are not the set's
    // rows exactly.
    bool OrderKeptRows();
    // The same for rows kept in id order, each id the set's next one (as the search of a folder's
    // children keeps them): the walk is the kept order or its reverse, and nothing is listed. False,
    // with nothing set, when the rows are not so.
    bool OrderRowsKeptInIdOrder();

    uint64_t m_columns = ~uint64_t{0};
    bool m_forceFullScan = false;
    bool m_newestFirst = false;
    bool m_scanning = false;          // a plain full scan: the cursor walks the table itself
    bool m_descending = false;        // the direction of the ids in m_ids
    bool m_loading = false;           // the walk loads the kept rows
    ResultSet* m_result = nullptr;
    VersionTable* m_table = nullptr;
    std::unique_ptr<VersionTableCursor> m_cursor;
    std::vector<uint64_t> m_ids;  // the ids to read, in walk order
    size_t m_next = 0;            // the next of them (or of m_keptOrder)
    const CTreeRowStore* m_keptRows = nullptr;
    std::vector<size_t> m_keptOrder;  // the kept rows to load, in walk order
    // Rows kept in walk order (or its reverse) are loaded without m_keptOrder.
    enum class KeptOrder { kListed, kAsKept, kReversed } m_keptOrderKind = KeptOrder::kListed;
};

}  // namespace I2
