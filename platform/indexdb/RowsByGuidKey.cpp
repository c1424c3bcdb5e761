#include "indexdb/RowsByGuidKey.h"

#include <algorithm>

namespace I2 {

void RowsByGuidKey::Add(uint32_t key, uint64_t offset) {
    if ((m_used + 1) * 4 > m_slots.size() * 3) Grow();
    for (size_t at = HomeOf(key);; at = (at + 1) & (m_slots.size() - 1)) {
        Slot& slot = m_slots[at];
        if (slot.offset == 0) {
            slot = {key, static_cast<uint32_t>(offset)};
            ++m_used;
            return;
        }
        // A row learnt twice (its GUID given while a reader read it) is kept once.
        if (slot.key == key && slot.offset == offset) return;
    }
}

// Most of the entries leave with a merge: the few left start again in a small block.
void RowsByGuidKey::KeepAbove(uint64_t floor) { Rebuild(0, floor); }

void RowsByGuidKey::Clear() {
    Slots().swap(m_slots);
    m_used = 0;
    m_shift = 32;
    Publish();
}

unsigned RowsByGuidKey::ShiftOf(size_t size) {
    unsigned shift = 32;
    for (size_t bits = size; bits > 1; bits >>= 1) --shift;
    return shift;
}

// A set's block of slots is touched all over as it fills: a set that outgrows its small blocks
// grows straight to the first size that lies on huge pages (HugePageBlock) instead of doubling
// through the sizes between, each more pages of 4 KB.
void RowsByGuidKey::Grow() {
    size_t size = m_slots.empty() ? 1024 : m_slots.size() * 2;
    if (size * sizeof(Slot) >= kHugeFrom) {
        while (size * sizeof(Slot) < kHugePage) size *= 2;
    }
    const size_t old = m_slots.size();
    // A block the system will not grow where it lies is rebuilt into a new one.
    if (old == 0 || !m_slots.Grow(size)) return Rebuild(size, 0);
    Spread(old);
}

void RowsByGuidKey::Spread(size_t old) {
    m_shift = ShiftOf(m_slots.size());
    // The run at the block's start may hold entries whose homes lie at its end, past the entries a
    // move from the end would meet: the whole run goes in last, once every other entry is in place.
    // The block is at most three quarters full, so the run ends before its end.
    std::vector<Slot> later;
    size_t firstFree = 0;
    for (; m_slots[firstFree].offset != 0; ++firstFree) {
        later.push_back(m_slots[firstFree]);
        m_slots[firstFree] = Slot();
    }
    // Every other entry lies in a run between two free slots, at or past its home in that run. Its
    // new home is its old one times the growth, so not below the run's first slot: the runs move
    // from the last, each taken out and put back from its new homes, and a probe then passes only
    // slots holding moved entries or none, never one still to move. None passes the block's end: the
    // entries homed from any slot on had at most the slots from half as far on, and now have twice
    // as many.
    std::vector<Slot> run;
    size_t end = old;
    while (end > firstFree) {
        if (m_slots[end - 1].offset == 0) {
            --end;
            continue;
        }
        size_t start = end - 1;
        while (m_slots[start - 1].offset != 0) --start;  // the slot at firstFree is free
        run.assign(m_slots.data() + start, m_slots.data() + end);
        std::fill(m_slots.data() + start, m_slots.data() + end, Slot());
        for (const Slot& entry : run) Place(entry);
        end = start;
    }
    for (const Slot& entry : later) Place(entry);
    Publish();
}

void RowsByGuidKey::Place(const Slot& entry) {
    for (size_t at = HomeOf(entry.key);; at = (at + 1) & (m_slots.size() - 1)) {
        if (m_slots[at].offset == 0) {
            m_slots[at] = entry;
            return;
        }
    }
}

void RowsByGuidKey::Rebuild(size_t size, uint64_t floor) {
    Slots slots(size);
    slots.swap(m_slots);
    m_used = 0;
    m_shift = ShiftOf(size);
    for (size_t at = 0; at < slots.size(); ++at) {
        if (slots[at].offset > floor) Add(slots[at].key, slots[at].offset - floor);
    }
    Publish();
}

void RowsByGuidKey::Publish() {
    m_publishedShift.store(m_shift, std::memory_order_relaxed);
    m_published.store(m_slots.empty() ? nullptr : m_slots.data(), std::memory_order_relaxed);
}

}  // namespace I2
