#include "indexdb/ResultSet.h"

#include <algorithm>
#include <iterator>

namespace I2 {

void ResultSet::Normalize() const {
    if (!m_dirty || !m_sorted) return;
    std::sort(m_ids.begin(), m_ids.end());
    m_ids.erase(std::unique(m_ids.begin(), m_ids.end()), m_ids.end());
    m_dirty = false;
}

void ResultSet::DropOrderBy() {
    m_orderByKnown = false;
    m_orderBy.clear();
    m_orderBy.shrink_to_fit();
}

void ResultSet::Add(uint64_t id) {
    if (m_orderByKnown) DropOrderBy();
    if (m_sorted && !m_ids.empty() && m_ids.back() >= id) m_dirty = true;
    m_ids.push_back(id);
}

void ResultSet::AddVersion(uint64_t id, uint64_t orderBy) {
    if (m_sorted && !m_ids.empty() && m_ids.back() >= id) m_dirty = true;
    m_ids.push_back(id);
    if (m_orderByKnown) m_orderBy.emplace_back(orderBy, id);
}

namespace {

// Room for n more, growing at least twice as large, so that many small calls stay linear.
template <class Vector>
void MakeRoom(Vector& vector, size_t n) {
    if (vector.capacity() - vector.size() >= n) return;
    vector.reserve(std::max(vector.size() + n, vector.capacity() * 2));
}

}  // namespace

void ResultSet::AddVersions(std::span<const std::pair<uint64_t, uint64_t>> versions) {
    MakeRoom(m_ids, versions.size());
    if (m_orderByKnown) MakeRoom(m_orderBy, versions.size());
    for (const auto& [id, orderBy] : versions) AddVersion(id, orderBy);
}

size_t ResultSet::Size() const {
    Normalize();
    return m_ids.size();
}

bool ResultSet::IsPresent(uint64_t id) const {
    if (!m_sorted) return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
    Normalize();
    return std::binary_search(m_ids.begin(), m_ids.end(), id);
}

void ResultSet::Clear() {
    m_ids.clear();
    m_dirty = false;
    m_orderBy.clear();
    m_orderByKnown = true;
}

void ResultSet::Intersect(const ResultSet& other) {
    DropOrderBy();
    Normalize();
    other.Normalize();
    std::vector<uint64_t> kept;
    for (uint64_t id : m_ids) {
        if (other.IsPresent(id)) kept.push_back(id);
    }
    m_ids.swap(kept);
}

void ResultSet::Union(const ResultSet& other) {
    if (m_ids.empty() && m_sorted && other.m_sorted) {
        // Into an empty set: a copy, with the order-by values when other has them.
        m_ids = other.Ids();
        m_dirty = false;
        m_orderBy = other.m_orderBy;
        m_orderByKnown = other.m_orderByKnown;
        return;
    }
    for (uint64_t id : other.Ids()) Add(id);
}

void ResultSet::Subtract(const ResultSet& other) {
    DropOrderBy();
    Normalize();
    other.Normalize();
    std::vector<uint64_t> kept;
    for (uint64_t id : m_ids) {
        if (!other.IsPresent(id)) kept.push_back(id);
    }
    m_ids.swap(kept);
}

void ResultSet::markAsUnsorted(size_t n) {
    DropOrderBy();
    Normalize();
    m_sorted = false;
    m_ids.reserve(n);
}

const std::vector<uint64_t>& ResultSet::Ids() const {
    Normalize();
    return m_ids;
}

ResultSet::iterator ResultSet::begin() const {
    Normalize();
    return iterator(m_ids.data(), m_ids.data() + m_ids.size(), false);
}

ResultSet::iterator ResultSet::end() const {
    Normalize();
    return iterator(m_ids.data() + m_ids.size(), m_ids.data() + m_ids.size(), false);
}

ResultSet::iterator ResultSet::rbegin() const {
    Normalize();
    return iterator(m_ids.data() + m_ids.size(), m_ids.data(), true);
}

ResultSet::iterator ResultSet::rend() const {
    Normalize();
    return iterator(m_ids.data(), m_ids.data(), true);
}

}  // namespace I2
