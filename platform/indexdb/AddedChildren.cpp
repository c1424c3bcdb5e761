#include "indexdb/AddedChildren.h"

#include <algorithm>
#include <utility>

namespace I2 {

uint64_t AddedChildren::ChildHash(uint32_t parent, const std::string& name) {
    // FNV-1a, over the name as SQLite's NOCASE compares it (ASCII letters folded).
    constexpr uint64_t kPrime = 0x100000001b3;
    uint64_t hash = (0xcbf29ce484222325 ^ parent) * kPrime;
    for (const char c : name) {
        const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        hash = (hash ^ static_cast<unsigned char>(folded)) * kPrime;
    }
    return hash;
}

bool AddedChildren::IsKnownAbsent(uint64_t lineage, uint64_t rowWrites, uint32_t parent, uint64_t hash) const {
    MutexLock lock(m_mutex);
    if (m_lineage != lineage || m_rowWrites != rowWrites || parent < m_first) return false;
    // The children of a node made since the newer generation began are all in that generation.
    return !m_children[0].Contains(hash) && (parent >= m_firstNewer || !m_children[1].Contains(hash));
}

void AddedChildren::NoteAddedHash(uint64_t lineage, uint64_t rowWrites, int64_t id, int64_t parent, uint64_t hash) {
    MutexLock lock(m_mutex);
    // Another write on the table since the last node added here may have put children anywhere.
    if (m_lineage != lineage || m_rowWrites + 1 != rowWrites) {
        m_lineage = lineage;
        m_first = id;
        m_firstNewer = id;
        m_children[0].Clear();
        m_children[1].Clear();
    } else if (m_children[0].Size() >= kMostKept) {
        // A child of a node made since the newer generation began was added after it, so it lies
        // in that generation or in the one that follows.
        std::swap(m_children[0], m_children[1]);
        m_children[0].Clear();
        m_first = m_firstNewer;
        m_firstNewer = id;
    }
    m_rowWrites = rowWrites;
    if (parent >= m_first) m_children[0].Insert(hash);
}

void AddedChildren::Forget() {
    MutexLock lock(m_mutex);
    m_lineage = UINT64_MAX;
}

void AddedChildren::ChildHashes::Clear() {
    if (m_used == 0) return;
    std::fill(m_slots.begin(), m_slots.end(), 0);
    m_used = 0;
}

void AddedChildren::ChildHashes::Insert(uint64_t hash) { InsertKept(Kept(hash)); }

void AddedChildren::ChildHashes::InsertKept(uint32_t kept) {
    if ((m_used + 1) * 2 > m_slots.size()) {
        std::vector<uint32_t> previous(m_slots.empty() ? 1024 : m_slots.size() * 2, 0);
        previous.swap(m_slots);  // the grown block in place, the old one's hashes to insert again
        m_used = 0;
        for (const uint32_t again : previous) {
            if (again != 0) InsertKept(again);
        }
    }
    const size_t mask = m_slots.size() - 1;
    for (size_t at = SlotOf(kept, mask);; at = (at + 1) & mask) {
        if (m_slots[at] == kept) return;
        if (m_slots[at] == 0) {
            m_slots[at] = kept;
            ++m_used;
            return;
        }
    }
}

bool AddedChildren::ChildHashes::Contains(uint64_t hash) const {
    if (m_used == 0) return false;
    const uint32_t kept = Kept(hash);
    const size_t mask = m_slots.size() - 1;
    for (size_t at = SlotOf(kept, mask);; at = (at + 1) & mask) {
        if (m_slots[at] == kept) return true;
        if (m_slots[at] == 0) return false;
    }
}

}  // namespace I2
