// CTreeRowStore: copies of rows of one table, kept apart from it. A walk that had to read rows
// whole anyway (a search) and visits them later in another order keeps them here and loads each
// back into a cursor, which then reads as if that search had put it on the row: its getters give
// the row's values, and its ++ seeks on from the row in the search's order. A search that read some
// columns only (CTreeCursorBase::ReadOnlyColumns) keeps those; a loaded row's other columns are read
// from the table, by row id, the first time a caller asks for one, so keep the columns most callers
// read and let the rare ones cost a lookup.
//
// Ownership: a value type; the rows are copies, the table they came from must outlive a load.
// Thread rules: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace I2 {

class CTreeCursorBase;

class CTreeRowStore {
public:
    // Keeps a copy of the cursor's row (the columns its search read). REQUIRES: cursor.IsOK().
    void Keep(const CTreeCursorBase& cursor);
    // At most this many rows are kept: one more empties the store, and it keeps nothing more until
    // Clear. A walk of more rows than that reads them again instead of holding them all in memory.
    void SetLimit(size_t rows) { m_limit = rows; }
    size_t Size() const { return m_rows; }
    bool Empty() const { return m_rows == 0; }
    // Drops every row and the overflow; the limit stays.
    void Clear();
    // Whether the search kept column of row (it read it). REQUIRES: row < Size().
    bool Holds(size_t row, int column) const {
        return (static_cast<uint64_t>(m_integers[row * RowWidth() + 1]) >> column & 1) != 0;
    }
    // An integer column of a kept row, without loading it. REQUIRES: row < Size(); Holds(row, column).
    int64_t GetInt(size_t row, int column) const { return m_integers[row * RowWidth() + kHeader + column]; }
    // Puts the copy of row under cursor. REQUIRES: row < Size(); cursor is a cursor of the table
    // the row came from, which stays attached while the cursor's getters may read unkept columns.
    void Load(size_t row, CTreeCursorBase& cursor) const;

private:
    // Before each row's columns: its row id, the columns its search read, the search's order and
    // direction.
    static constexpr size_t kHeader = 4;
    size_t RowWidth() const { return kHeader + m_columns; }

    size_t m_limit = SIZE_MAX;
    bool m_overflowed = false;
    size_t m_rows = 0;
    size_t m_columns = 0;              // the table's, taken from the first row kept
    std::vector<size_t> m_byteColumns; // the table's text and blob columns
    std::vector<int64_t> m_integers;   // per row: the header, then each column's integer
    std::vector<size_t> m_bytesEnds;   // per row: where each of m_byteColumns' values ends in m_bytes
    std::string m_bytes;               // the text and blob values, one after another
};

}  // namespace I2
