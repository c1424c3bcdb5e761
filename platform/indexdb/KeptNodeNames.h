// KeptNodeNames: the names of some node rows by node id, kept while the rows cannot change (a view's
// read snapshot). The names lie one after another in one buffer and the ids in one sorted array:
// keeping the names of a folder's 18,000 children costs no allocation per name, and a walk that
// asks for ids one after another, either way (the children of a folder, written together), finds
// each beside the last one found instead of searching the array.
//
// Ownership: a value type. The room of its buffers comes from, and goes back to, the process's
// spares (SpareBuffers.h): the names of a large folder are kept again at every first page of it,
// and fresh room would cost a page fault per page at its first touch each time. The names never lie
// inside the object itself: a view of a kept name stays valid when the names are moved (or their
// bytes taken), until a name is added.
// Thread rules: one thread at a time, Find included (it moves a hint).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexdb/SpareBuffers.h"

namespace I2 {

class KeptNodeNames {
public:
    KeptNodeNames() = default;
    ~KeptNodeNames() { GiveBackRoom(); }
    KeptNodeNames(const KeptNodeNames& other) { CopyFrom(other); }
    KeptNodeNames& operator=(const KeptNodeNames& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }
    KeptNodeNames(KeptNodeNames&& other) noexcept { TakeFrom(other); }
    KeptNodeNames& operator=(KeptNodeNames&& other) noexcept {
        if (this != &other) {
            GiveBackRoom();
            TakeFrom(other);
        }
        return *this;
    }

    // Keeps name for id, in any order; a name kept again for an id already kept is the same row's
    // name, and either copy may be found.
    void Add(uint32_t id, std::string_view name) {
        if (!m_entries.empty() && id < m_entries.back().id) m_sorted = false;
        if (m_entries.size() == m_entries.capacity() || m_bytes.capacity() - m_bytes.size() < name.size()) MakeRoom();
        m_entries.push_back(Entry{id, static_cast<uint32_t>(m_bytes.size()), static_cast<uint32_t>(name.size())});
        m_bytes.append(name);
    }
    // Adds every name of other.
    void Add(const KeptNodeNames& other) {
        for (const Entry& entry : other.m_entries) Add(entry.id, other.NameOf(entry));
    }
    // Hands over the bytes the names lie in, where they lie (views of them stay valid); the names
    // are left empty. A caller done with them gives their room to SpareBuffers<std::string>.
    std::string TakeBytes() {
        std::string bytes = std::exchange(m_bytes, {});
        SpareBuffers<std::vector<Entry>>::Give(m_entries);
        m_sorted = true;
        m_hint = 0;
        return bytes;
    }
    bool Empty() const { return m_entries.empty(); }
    size_t Size() const { return m_entries.size(); }
    // The name kept for id into name; false, name untouched, when none is kept.
    bool Find(uint32_t id, std::string& name) const {
        std::string_view kept;
        if (!Find(id, kept)) return false;
        name.assign(kept);
        return true;
    }
    // The same without a copy: name views the kept bytes, valid until the next Add, assignment or
    // destruction of these names.
    bool Find(uint32_t id, std::string_view& name) const {
        if (m_entries.empty()) return false;
        if (!m_sorted) Sort();
        // The ids asked for most often follow the last one found, up or down.
        size_t at = m_hint;
        if (m_entries[at].id != id) {
            if (at + 1 < m_entries.size() && m_entries[at + 1].id == id) {
                ++at;
            } else if (at > 0 && m_entries[at - 1].id == id) {
                --at;
            } else {
                const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                                    [](const Entry& entry, uint32_t wanted) { return entry.id < wanted; });
                if (found == m_entries.end() || found->id != id) return false;
                at = static_cast<size_t>(found - m_entries.begin());
            }
        }
        m_hint = at;
        name = NameOf(m_entries[at]);
        return true;
    }

private:
    struct Entry {
        uint32_t id;
        uint32_t begin;  // in m_bytes
        uint32_t size;
    };
    std::string_view NameOf(const Entry& entry) const { return std::string_view(m_bytes).substr(entry.begin, entry.size); }
    // Before the first entry and name: the room of spare buffers instead of none.
    void MakeRoom() {
        if (m_entries.capacity() == 0) m_entries = SpareBuffers<std::vector<Entry>>::Take();
        if (m_bytes.empty() && m_bytes.capacity() < SpareBuffers<std::string>::kLeastBytes) {
            m_bytes = SpareBuffers<std::string>::Take();
            // Allocated room, never the string's own: names short enough to fit in it would move
            // with the object.
            m_bytes.reserve(SpareBuffers<std::string>::kLeastBytes);
        }
    }
    void CopyFrom(const KeptNodeNames& other) {
        m_entries = other.m_entries;
        m_sorted = other.m_sorted;
        m_hint = other.m_hint;
        m_bytes.clear();
        if (other.m_bytes.empty()) return;
        m_bytes.reserve(std::max(other.m_bytes.size(), SpareBuffers<std::string>::kLeastBytes));
        m_bytes.append(other.m_bytes);
    }
    void GiveBackRoom() {
        SpareBuffers<std::vector<Entry>>::Give(m_entries);
        SpareBuffers<std::string>::Give(m_bytes);
    }
    // Takes other's names and room; other is left empty.
    void TakeFrom(KeptNodeNames& other) {
        m_entries = std::exchange(other.m_entries, {});
        m_bytes = std::exchange(other.m_bytes, {});
        m_sorted = std::exchange(other.m_sorted, true);
        m_hint = std::exchange(other.m_hint, 0);
    }
    void Sort() const {
        std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
        m_sorted = true;
        m_hint = 0;
    }

    // Mutable: a lookup sorts names added out of order, and moves the hint.
    mutable std::vector<Entry> m_entries;
    mutable bool m_sorted = true;
    mutable size_t m_hint = 0;
    std::string m_bytes;
};

}  // namespace I2
