// The merged GUID keys of a table (see VersionGuids.h) kept as blocks of sorted (key, row) pairs:
// a table "<table>_guid_block" (first_key INTEGER PRIMARY KEY, pairs BLOB), each row a run of pairs
// in (key, row) order whose first key is first_key, the runs following one another without
// overlap. A block covers the keys from its first key up to the next block's; the first block also
// takes the keys below it, the last those above it. A key's pairs are never split between two
// blocks, so a search reads one block: the one whose first key is at or below the key. Blocks are
// small (under 1,200 bytes, a hundred-odd pairs, but for one key's many pairs): a search copies
// its block out of the page.
//
// Why blocks: one B-tree entry per pair cost SQLite thousands of instructions per pair at each merge
// (an insert into a random place, rebalancing leaf pages), most of a job's commit, and its key and
// row stored apart in every entry. A block is written whole, many to a page: a merge streams the
// blocks it reaches and the sorted new pairs into new blocks, so a pair costs a copy per merge.
// Rows are never deleted and a merge waits until the new rows are a share of the merged ones
// (VersionGuids.cpp), so rewriting every block a merge reaches costs a bounded number of copies per
// new pair.
//
// A block's bytes: one byte of widths (the bytes of each pair's key less the first key, high four
// bits; the bytes of its row less the block's lowest row, low four bits), the lowest row (8 bytes),
// the count of pairs (4 bytes), then the pairs, each its two differences in those widths, least
// significant byte first. Any 64-bit row id is kept exactly. A file keeps this layout from its
// making: the table is made with the view's tables, never later.
//
// Ownership: none; every function works on the caller's store. Thread rules: those of the store
// (one thread at a time per connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "indexdb/SortedRowBatch.h"

namespace I2 {

class IndexStore;

class GuidKeyBlocks {
public:
    // One merged pair: a GUID's key (a signed 32-bit value, GuidKey) and a row id.
    struct Pair {
        int64_t key;
        uint64_t row;
        bool operator==(const Pair& other) const { return key == other.key && row == other.row; }
    };

    static std::string TableOf(const std::string& table) { return table + "_guid_block"; }
    // The SQL that makes table's block table.
    static std::string CreateSql(const std::string& table);
    // Whether table's merged keys are kept in blocks (its block table exists as store sees it).
    static KeskError Kept(IndexStore& store, const std::string& table, bool& kept);

    // The statement text Find runs for table.
    static std::string FindSql(const std::string& table);
    // Appends to rows the rows merged under key in a table's blocks (blocks: TableOf the table),
    // lowest first, by sql (FindSql). A damaged block answers 1001.
    static KeskError Find(IndexStore& store, const std::string& blocks, const std::string& sql, int64_t key,
                          std::vector<uint64_t>& rows);
    // Calls take with the keys of the pairs of each block of blocks (TableOf a table), in key
    // order; a damaged block answers 1001.
    static KeskError ForEachBlockKeys(IndexStore& store, const std::string& blocks,
                                      const std::function<void(const std::vector<int64_t>& keys)>& take);
    // Merges batch (sorted number keys, SortedRowBatch::Sort; equal pairs are kept once, as are
    // pairs merged already) into table's blocks: the blocks it reaches are rewritten with its pairs,
    // the others stay. REQUIRES: a transaction is open on store (a failure leaves it to roll back).
    static KeskError Merge(IndexStore& store, const std::string& table, const SortedRowBatch& batch);

    // The bytes of a block of count pairs (sorted by key then row, count > 0); its first key is
    // pairs[0].key.
    static void Encode(const Pair* pairs, size_t count, std::string& block);
    // Appends the pairs of a block whose first key is firstKey; false (nothing appended) when its
    // bytes are not a block's.
    static bool Decode(int64_t firstKey, const void* block, size_t size, std::vector<Pair>& pairs);
    // Appends the rows of key's pairs in a block whose first key is firstKey, lowest first; false
    // when its bytes are not a block's.
    static bool RowsOfKey(int64_t firstKey, const void* block, size_t size, int64_t key, std::vector<uint64_t>& rows);
};

}  // namespace I2
