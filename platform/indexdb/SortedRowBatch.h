// A batch of (key, row id) pairs held in memory and sorted here, handed whole to one SQL statement
// as the table-valued function sorted_row_batch(?1) (columns key, number, row). A statement such as
// "INSERT INTO t (key, row) SELECT key, row FROM sorted_row_batch(?1) ORDER BY key, row" then
// writes the pairs into t in key order in one pass: SQLite takes the order as given instead of
// sorting the rows again, and its cursor on t stays where the last pair went.
//
// A key is 16 bytes (column key, compared as SQLite compares blobs: bytes, first to last) or an
// integer (column number, compared as SQLite compares integers); then rows ascending. A batch
// holds keys of one kind: the column of the other kind means nothing.
//
// Ownership: the caller owns the batch; it must outlive every step of the statement it is bound
// to. Thread rules: none of its own; one thread fills, sorts and binds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "indexdb/HugePageAllocator.h"

struct sqlite3;
struct sqlite3_stmt;

namespace I2 {

class SortedRowBatch {
public:
    // Makes sorted_row_batch known to the connection. REQUIRES: called once per connection, at open.
    static int Register(sqlite3* db);

    void Reserve(size_t rows) { m_rows.reserve(rows); }
    // key: 16 bytes.
    void Add(const void* key, int64_t row);
    void AddNumber(int64_t key, int64_t row);
    // A 16-byte key given as its halves, each read most significant byte first.
    void AddHalves(uint64_t high, uint64_t low, int64_t row) { m_rows.push_back({high, low, row}); }
    // In key then row order; equal pairs stay (the statement decides what a duplicate does). A large
    // batch whose keys differ in few bits (number keys) is sorted by those bits, with a second array
    // as large as the batch while it sorts, then the rows of each key by comparing.
    void Sort();
    // The same, for a batch added nearly in order (each pair a few places from its own): a pass
    // moves each pair back past the greater ones before it. One far from its order makes that
    // pass take over Sort's work past a bound.
    void SortNearlyInOrder();
    size_t Size() const { return m_rows.size(); }
    // Binds the batch to the statement's parameter index (a sorted_row_batch argument).
    // REQUIRES: Sort was called after the last Add.
    void Bind(sqlite3_stmt* stmt, int index) const;

    // One pair: the key as two halves read most significant byte first, so that comparing the
    // halves as numbers orders the keys as their bytes do (an integer key: in high, its sign bit
    // flipped, so that the unsigned order is the signed one; low 0).
    static constexpr uint64_t kNumberSignBit = uint64_t{1} << 63;
    struct Row {
        uint64_t high;
        uint64_t low;
        int64_t row;
    };
    // A job's batch is written whole and sorted in place: its room lies on huge pages.
    using Rows = std::vector<Row, HugePageAllocator<Row>>;
    const Rows& GetRows() const { return m_rows; }
    // The integer key of a pair of a batch of number keys (AddNumber).
    static int64_t NumberKeyOf(const Row& row) { return static_cast<int64_t>(row.high ^ kNumberSignBit); }

private:
    Rows m_rows;
};

}  // namespace I2
