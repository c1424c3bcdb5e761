// The rows of a GUID set by their GUID's key (RowGuidSet, VersionGuids.h): (key, row id less the
// set's base) pairs in one block of slots (open addressing, linear probing), 8 bytes a row. A job
// adds every row it writes, and the next merge drops them all: neither may cost an allocation or a
// free per row (a node-based map spent a fifth of a small job's playback freeing the previous job's
// rows). Offset 0 marks a free slot: every row lies above the base.
//
// A key stands for every GUID that mixes to it, so a search names each row of the key, and the
// caller compares its GUID: several rows may share a key, and no row hides another's (a slot the
// size of a whole GUID and its id cost three times the memory, most of a job's probes being loads
// that miss the cache).
//
// A key's probe starts at the slot its top bits name, so the entries lie nearly in the order the
// merge writes them: visited from their homes (ForEachByHome), they need only a short local sort,
// not a whole one. The same order lets the block grow where it lies (HugePageBlock): each entry's
// home moves up by the factor the block grows by, so the entries are moved up run by run from the
// block's end, every one to a slot not below its old one, and only the grown part is fresh memory.
//
// Thread rules: the owner's lock guards every operation but Prefetch, which any thread may call
// at any moment without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "indexdb/HugePageAllocator.h"

namespace I2 {

class RowsByGuidKey {
public:
    // The largest offset a slot holds.
    static constexpr uint64_t kOffsetsAtMost = UINT32_MAX;

    RowsByGuidKey() = default;
    RowsByGuidKey(const RowsByGuidKey&) = delete;
    RowsByGuidKey& operator=(const RowsByGuidKey&) = delete;

    // Adds the row offset under key, unless it is there. REQUIRES: 0 < offset <= kOffsetsAtMost.
    void Add(uint32_t key, uint64_t offset);
    // Calls take(offset) for each row under key, in no order.
    template <class Take>
    void ForEachOfKey(uint32_t key, Take take) const {
        if (m_slots.empty()) return;
        for (size_t at = HomeOf(key);; at = (at + 1) & (m_slots.size() - 1)) {
            const Slot& slot = m_slots[at];
            if (slot.offset == 0) return;
            if (slot.key == key) take(uint64_t{slot.offset});
        }
    }
    // Asks the processor to bring the slot key's probe starts at into its cache. Safe from any
    // thread at any moment, without the owner's lock: it reads the block's place and size as last
    // published, and a prefetch of a place no longer the block's (or no longer mapped) only wastes
    // itself.
    void Prefetch(uint32_t key) const {
        const Slot* slots = m_published.load(std::memory_order_relaxed);
        if (slots == nullptr) return;
        // Reckoned as a number: with a shift of another block than slots' the place lies outside
        // it, which a prefetch may name but a pointer may not.
        const uintptr_t place = reinterpret_cast<uintptr_t>(slots) +
                                (uint64_t{key} >> m_publishedShift.load(std::memory_order_relaxed)) * sizeof(Slot);
        // A probe walks on past its home for a few slots (more at a fuller block), often into the
        // next line: both are asked for.
#if defined(__x86_64__)
        asm volatile("prefetcht0 (%0)\n\tprefetcht0 64(%0)" : : "r"(place));
#else
        __builtin_prefetch(reinterpret_cast<const void*>(place));
        __builtin_prefetch(reinterpret_cast<const void*>(place + 64));
#endif
    }
    // Calls take(key, offset) for each entry, in the order of their homes but where a run of
    // entries put each other past their homes (the order of their keys, but for those).
    template <class Take>
    void ForEachByHome(Take take) const {
        // A run that wraps past the last slot ends in the first ones: those entries come last,
        // after the entries whose homes lie before them.
        size_t firstFree = 0;
        while (firstFree < m_slots.size() && m_slots[firstFree].offset != 0) ++firstFree;
        for (size_t at = 0; at < firstFree; ++at) {
            if (HomeOf(m_slots[at].key) <= at) take(m_slots[at].key, uint64_t{m_slots[at].offset});
        }
        for (size_t at = firstFree; at < m_slots.size(); ++at) {
            if (m_slots[at].offset != 0) take(m_slots[at].key, uint64_t{m_slots[at].offset});
        }
        for (size_t at = 0; at < firstFree; ++at) {
            if (HomeOf(m_slots[at].key) > at) take(m_slots[at].key, uint64_t{m_slots[at].offset});
        }
    }
    // Keeps only the entries whose offset is above floor, each less floor (the base moved up by it).
    void KeepAbove(uint64_t floor);
    void Clear();
    size_t Size() const { return m_used; }
    // The slots of the block (a power of two, or 0).
    size_t Capacity() const { return m_slots.size(); }

private:
    struct Slot {
        uint32_t key = 0;
        uint32_t offset = 0;
    };
    size_t HomeOf(uint32_t key) const { return static_cast<size_t>(uint64_t{key} >> m_shift); }
    static unsigned ShiftOf(size_t size);
    void Grow();
    // Moves the entries of the block, grown to size slots in place, up to their homes in it.
    void Spread(size_t size);
    // Puts the entry, not in the block yet, at the first free slot from its home.
    void Place(const Slot& entry);
    // Puts the entries whose offset is above floor, less floor, into size slots (0, or a power of
    // two with room enough; the block grows as they come in).
    void Rebuild(size_t size, uint64_t floor);
    void Publish();

    using Slots = HugePageBlock<Slot>;  // touched all over as a set fills
    Slots m_slots;  // a power of two in size, at most three quarters used
    unsigned m_shift = 32;  // 32 less the bits of a slot's number
    size_t m_used = 0;
    // m_slots' block and m_shift as Prefetch reads them, without the owner's lock.
    std::atomic<const Slot*> m_published{nullptr};
    std::atomic<unsigned> m_publishedShift{32};
};

}  // namespace I2
