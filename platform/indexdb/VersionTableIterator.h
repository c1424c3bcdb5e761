// VersionTableIterator walks the version rows of a result set in table order (by version id, or
// newest first when asked): First positions its cursor on the first row whose id is in the set,
// Next on the following one; the cursor is not OK once the rows are done. Ids of the set without a row are passed over. With a full
// scan forced, the whole table is read and the rows of the set kept, which costs less than one
// lookup per id when the set holds most of the table. Newest first instead walks the set's rows by
// descending order-by value (backup time), then descending id: every node's versions come newest
// first, which is what a walk that keeps the first versions of each node needs (a version's id
// says when it was indexed, not when it was backed up). It reads each row once more to sort.
//
// Ownership: borrows the set and the table (both must outlive the walk) and owns its cursor, so
// other searches of the table do not move it. Thread rules: the table's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace I2 {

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
    // REQUIRES: called before First. With a full scan forced, the scan runs from the highest version
    // id down.
    void SetNewestFirst(bool newestFirst) { m_newestFirst = newestFirst; }
    // REQUIRES: result and table outlive the walk. Null for a null set or table.
    VersionTableCursor* First(ResultSet* result, VersionTable* table);
    // REQUIRES: First was called. Null when First answered null.
    VersionTableCursor* Next();

private:
    // Moves the cursor to the next row of the set at or after the set's position m_next.
    VersionTableCursor* Seek();
    // Orders m_ids newest first (see the top).
    void SortNewestFirst();

    bool m_forceFullScan = false;
    bool m_newestFirst = false;
    ResultSet* m_result = nullptr;
    VersionTable* m_table = nullptr;
    std::unique_ptr<VersionTableCursor> m_cursor;
    std::vector<uint64_t> m_ids;  // the set's ids in table order (lookups)
    size_t m_next = 0;            // the next of them
};

}  // namespace I2
