#include "indexdb/MergedKeyFilter.h"

#include <algorithm>
#include <bit>

#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/SortedRowBatch.h"

namespace I2 {

namespace {
constexpr unsigned kFewestBitsLog2 = 12;
// 16 MB: past some 8 million merged rows a neighbour's bit is met more often, never a wrong answer.
constexpr unsigned kMostBitsLog2 = 27;
constexpr uint64_t kBitsPerPair = 16;
}  // namespace

void MergedKeyFilter::Clear() {
    m_upTo = 0;
    m_sizedFor = 0;
    m_shift = 32;
    m_bits.clear();
}

void MergedKeyFilter::Size(uint64_t pairs) {
    const unsigned wanted = static_cast<unsigned>(std::bit_width(std::max<uint64_t>(pairs, 1) * kBitsPerPair - 1));
    const unsigned bitsLog2 = std::clamp(wanted, kFewestBitsLog2, kMostBitsLog2);
    m_sizedFor = pairs;
    m_shift = 32 - bitsLog2;
    m_bits.assign((uint64_t{1} << bitsLog2) / 64, 0);
}

KeskError MergedKeyFilter::Read(IndexStore& store, const std::string& blocks, uint64_t upTo) {
    Clear();
    // A GUID is merged once, under its lowest row: the pairs are at most the rows.
    Size(upTo);
    KeskError err = GuidKeyBlocks::ForEachBlockKeys(store, blocks, [&](const std::vector<int64_t>& keys) {
        for (const int64_t key : keys) Set(key);
    });
    if (err.IsError()) {
        Clear();
        return err.Push(IDX_HERE);
    }
    m_upTo = upTo;
    return KeskError();
}

void MergedKeyFilter::TakeMerge(uint64_t from, uint64_t to, const SortedRowBatch& batch) {
    if (from == 0) {
        Clear();
        Size(to);
    } else if (!Serves(from)) {
        return;
    } else if (to > 2 * m_sizedFor) {
        Clear();
        return;
    }
    for (const SortedRowBatch::Row& row : batch.GetRows()) Set(SortedRowBatch::NumberKeyOf(row));
    m_upTo = to;
}

}  // namespace I2
