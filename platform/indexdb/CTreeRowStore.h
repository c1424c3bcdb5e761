// CTreeRowStore: copies of rows of one table, kept apart from it. A walk that had to read rows
// whole anyway (a search) and visits them later in another order keeps them here and loads each
// back into a cursor, which then reads as if that search had put it on the row: its getters give
// the row's values, and its ++ seeks on from the row in the search's order. A search that read some
// columns only (CTreeCursorBase::ReadOnlyColumns) keeps those; a loaded row's other columns are read
// from the table, by row id, the first time a caller asks for one, so keep the columns most callers
// read and let the rare ones cost a lookup.
//
// Ownership: a value type; the rows are copies, the table they came from must outlive a load. The
// room of the store's buffers goes, when it is cleared or destroyed, to the process's spares
// (SpareBuffers.h) for the next store, on any thread: a folder of many children fills megabytes,
// whose first touch costs more than copying rows into it.
// Thread rules: one thread at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace I2 {

class CTreeCursorBase;

class CTreeRowStore {
public:
    CTreeRowStore() = default;
    ~CTreeRowStore();
    CTreeRowStore(const CTreeRowStore&) = default;
    CTreeRowStore& operator=(const CTreeRowStore&) = default;
    CTreeRowStore(CTreeRowStore&&) noexcept = default;
    CTreeRowStore& operator=(CTreeRowStore&&) noexcept = default;

    // Keeps a copy of the cursor's row (the columns its search read). REQUIRES: cursor.IsOK().
    void Keep(const CTreeCursorBase& cursor);
    // At most this many rows are kept: one more empties the store, and it keeps nothing more until
    // Clear. A walk of more rows than that reads them again instead of holding them all in memory.
    void SetLimit(size_t rows) { m_limit = rows; }
    size_t Size() const { return m_rowStarts.size(); }
    bool Empty() const { return m_rowStarts.empty(); }
    // Drops every row and the overflow; the limit stays.
    void Clear();
    // Whether the search kept column of row (it read it). REQUIRES: row < Size().
    bool Holds(size_t row, int column) const { return (ShapeOf(row).read >> column & 1) != 0; }
    // An integer column of a kept row, without loading it. REQUIRES: row < Size(); Holds(row, column).
    int64_t GetInt(size_t row, int column) const {
        const int64_t* values = RowAt(row);
        return values[kHeader + m_shapes[static_cast<size_t>(values[1])].place[column]];
    }
    // Puts the copy of row under cursor. REQUIRES: row < Size(); cursor is a cursor of the table
    // the row came from, which stays attached while the cursor's getters may read unkept columns.
    void Load(size_t row, CTreeCursorBase& cursor) const;
    // The same, leaving the cursor as the search left its own: the columns it did not read keep no
    // meaning (CTreeCursorBase::ReadOnlyColumns), and no getter or write reads the row again for
    // them. A caller that writes the row asked its search for every column the write needs.
    void LoadAsRead(size_t row, CTreeCursorBase& cursor) const;

private:
    // What the rows of one search share: the columns it read, those still to derive, its order and
    // direction. A store most often holds the rows of one search, so each row names its shape
    // instead of repeating it.
    struct Shape {
        uint64_t read = 0;        // the columns read among the table's
        uint64_t cursorRead = 0;  // the cursor's own mask, given back as it was
        uint64_t pending = 0;     // the columns whose values are still to derive (kept as stored, empty)
        int order = -1;
        bool descending = false;
        // A row's integers after its header: one per column read. A column's place among them (the
        // columns read before it), counted once per shape instead of at every read: without the
        // processor's instruction for it, a count of bits is a library call.
        size_t width = 0;
        std::array<uint8_t, 64> place{};
        // The columns read, in column order (width of them), and whether none of them is a text or
        // blob column: most rows are integers alone, and are then copied without a test per column.
        std::array<uint8_t, 64> columns{};
        bool integersOnly = true;
    };
    // Before each row's values: its row id, its shape, and where its text and blob values begin in
    // m_bytes. Then one integer per column read, in column order: an integer column's value, or
    // where a text or blob column's value ends in m_bytes.
    static constexpr size_t kHeader = 3;
    // The rows lie in blocks of this many integers, never split between two: the store grows a
    // block at a time, without moving what it holds (a folder of many children makes a store of
    // megabytes, whose copies as it doubled cost more in first touches of memory than the walk).
    static constexpr size_t kBlockIntegers = 8192;
    static constexpr int kBlockShift = 13;
    static_assert(size_t{1} << kBlockShift == kBlockIntegers);

    const Shape& ShapeOf(size_t row) const { return m_shapes[static_cast<size_t>(RowAt(row)[1])]; }
    const int64_t* RowAt(size_t row) const {
        const uint64_t start = m_rowStarts[row];
        return m_blocks[start >> kBlockShift].data() + (start & (kBlockIntegers - 1));
    }
    // The shape of the cursor's row, added when new.
    size_t ShapeIndexOf(const CTreeCursorBase& cursor);
    // Gives the room of every buffer to the thread's spares; the store is left empty.
    void GiveBackRoom();

    size_t m_limit = SIZE_MAX;
    bool m_overflowed = false;
    size_t m_columns = 0;              // the table's (at most 64), taken from the first row kept
    uint64_t m_byteColumns = 0;        // a bit per text or blob column of the table
    std::vector<Shape> m_shapes;
    std::vector<std::vector<int64_t>> m_blocks;  // each reserved to kBlockIntegers, never moved
    std::vector<uint64_t> m_rowStarts; // per row: its block (high bits) and its place in it
    std::string m_bytes;               // the text and blob values, one after another
};

}  // namespace I2
