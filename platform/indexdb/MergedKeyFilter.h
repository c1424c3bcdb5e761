// A filter of the GUID keys merged into a table's blocks (GuidKeyBlocks.h), as they stood at one
// "merged up to" id: a bit for each slice of the 32-bit key space, set where some merged key lies.
// A clear bit answers "no merged row has a GUID of this key" without a search of the blocks; a set
// one may be a neighbour's, and the blocks are searched. A job that changes few items looks up a
// new version GUID per item, and nearly all of them are absent: a search of the blocks costs an
// SQL step each, the bit a load.
//
// The filter holds for a connection whose "merged up to" id is the one it was read at (Serves):
// the merged keys change only with a merge, which moves that id on. A table whose merged rows may
// be given a GUID later (nodes) changes its blocks without moving the id, and is not filtered.
//
// Ownership: a value, owned by its table's set (RowGuidSet). Thread rules: the owner's lock guards
// every operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class IndexStore;
class SortedRowBatch;

class MergedKeyFilter {
public:
    // Whether the filter holds the keys merged up to upTo.
    bool Serves(uint64_t upTo) const { return m_upTo != 0 && m_upTo == upTo; }
    // The "merged up to" id read last, 0 for none.
    uint64_t UpTo() const { return m_upTo; }
    // Whether a merged pair may have key (a GUID's key, GuidKey). REQUIRES: Serves the asking
    // connection's id.
    bool MayHold(int64_t key) const {
        const uint64_t bit = BitOf(key);
        return (m_bits[bit / 64] >> (bit % 64) & 1) != 0;
    }
    // Reads the keys of the blocks table blocks as store sees it, merged up to upTo (> 0).
    KeskError Read(IndexStore& store, const std::string& blocks, uint64_t upTo);
    // The rows above from, up to to, were just merged as batch (number keys): a filter of the keys
    // merged up to from (or of none, from 0) takes them and holds for to. Any other is left as it
    // is, and one that would grow too full for its bits is cleared, to be read again when asked.
    void TakeMerge(uint64_t from, uint64_t to, const SortedRowBatch& batch);
    void Clear();

private:
    // The bits for pairs merged pairs: a few per pair, so that about one clear bit in twenty is
    // taken for set by a neighbour, within a bound on the memory.
    void Size(uint64_t pairs);
    // Keys are signed 32-bit values: their bits are placed in the blocks' (unsigned) order.
    uint64_t BitOf(int64_t key) const { return (static_cast<uint32_t>(key) ^ 0x80000000u) >> m_shift; }
    void Set(int64_t key) {
        const uint64_t bit = BitOf(key);
        m_bits[bit / 64] |= uint64_t{1} << (bit % 64);
    }

    uint64_t m_upTo = 0;
    uint64_t m_sizedFor = 0;  // the pairs Size was given
    unsigned m_shift = 32;
    std::vector<uint64_t> m_bits;
};

}  // namespace I2
