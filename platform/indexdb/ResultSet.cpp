#include "indexdb/ResultSet.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "indexdb/SpareBuffers.h"

namespace I2 {

// A later order and the once its finishing runs: readers finishing it together run it once.
struct ResultSet::PendingOrder {
    std::once_flag finished;
    std::unique_ptr<LaterOrder> order;
};

ResultSet::ResultSet() = default;
ResultSet::ResultSet(const ResultSet& other) { *this = other; }
ResultSet::ResultSet(ResultSet&&) noexcept = default;
ResultSet& ResultSet::operator=(ResultSet&&) noexcept = default;
ResultSet::~ResultSet() = default;

ResultSet& ResultSet::operator=(const ResultSet& other) {
    if (this == &other) return *this;
    other.FinishLaterOrder();
    m_ids = other.m_ids;
    m_orderByRuns = other.m_orderByRuns;
    m_orderByKnown = other.m_orderByKnown;
    m_dirty = other.m_dirty;
    m_sorted = other.m_sorted;
    m_pendingOrder.reset();
    m_orderedPlaces = 0;
    m_idRuns = other.m_idRuns;
    m_compactedSize = other.m_compactedSize;
    m_compacted = other.m_compacted;
    return *this;
}

void ResultSet::OrderLater(size_t ordered, std::unique_ptr<LaterOrder> later) {
    FinishLaterOrder();
    m_pendingOrder.reset();
    if (later == nullptr || m_sorted || ordered >= m_ids.size()) return;
    m_pendingOrder = std::make_unique<PendingOrder>();
    m_pendingOrder->order = std::move(later);
    m_orderedPlaces = ordered;
}

void ResultSet::FinishLaterOrder() const {
    if (m_pendingOrder == nullptr) return;
    // The pending order stays in place, finished: a reader does not change what other readers read.
    // Its records go once used.
    PendingOrder& pending = *m_pendingOrder;
    std::call_once(pending.finished, [this, &pending] {
        pending.order->Finish(std::span<uint64_t>(m_ids).subspan(m_orderedPlaces));
        pending.order.reset();
    });
}

void ResultSet::DropFinishedOrder() {
    FinishLaterOrder();
    m_pendingOrder.reset();
}

std::span<const uint64_t> ResultSet::Places(size_t start, size_t count) const {
    const size_t size = Size();
    if (start >= size) return {};
    count = std::min(count, size - start);
    if (m_pendingOrder == nullptr || start + count > m_orderedPlaces) Normalize();
    return std::span<const uint64_t>(m_ids).subspan(start, count);
}

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;  // (value, count)

// Counts one more place of value, in the last run when it is of that value.
inline void AppendToRuns(Runs& runs, uint64_t value) {
    if (runs.empty() || runs.back().first != value) runs.emplace_back(value, 0);
    ++runs.back().second;
}

// Ids in order, each once, as runs of consecutive ids (first, count); false when they make more than
// most runs.
bool ConsecutiveRuns(const std::vector<uint64_t>& ids, size_t most, Runs& runs) {
    // They are one run when they span no more ids than they are.
    if (!ids.empty() && ids.back() - ids.front() == ids.size() - 1) {
        runs.emplace_back(ids.front(), ids.size());
        return true;
    }
    for (uint64_t id : ids) {
        if (!runs.empty() && runs.back().first + runs.back().second == id) {
            ++runs.back().second;
            continue;
        }
        if (runs.size() >= most) return false;
        runs.emplace_back(id, 1);
    }
    return true;
}

}  // namespace

void ResultSet::Normalize() const {
    Expand();
    FinishLaterOrder();
    if (!m_dirty || !m_sorted) return;
    if (m_orderByKnown) {
        SortWithOrderBy();
    } else {
        std::sort(m_ids.begin(), m_ids.end());
        m_ids.erase(std::unique(m_ids.begin(), m_ids.end()), m_ids.end());
    }
    m_dirty = false;
}

void ResultSet::SortWithOrderBy() const {
    std::vector<std::pair<uint64_t, uint64_t>> rows;  // (id, order-by)
    rows.reserve(m_ids.size());
    size_t place = 0;
    for (const auto& [orderBy, count] : m_orderByRuns) {
        for (uint64_t i = 0; i < count; ++i) rows.emplace_back(m_ids[place++], orderBy);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    m_ids.clear();
    m_orderByRuns.clear();
    bool oneValueEach = true;
    for (const auto& [id, orderBy] : rows) {
        if (!m_ids.empty() && m_ids.back() == id) {
            oneValueEach = false;
            continue;
        }
        m_ids.push_back(id);
        AppendToRuns(m_orderByRuns, orderBy);
    }
    // An id added with two values has no one value to give: a walk reads its row again.
    if (!oneValueEach) {
        m_orderByKnown = false;
        m_orderByRuns.clear();
    }
}

void ResultSet::DropOrderBy() {
    m_orderByKnown = false;
    m_orderByRuns.clear();
    m_orderByRuns.shrink_to_fit();
}

bool ResultSet::OrderByOfIds(std::vector<std::pair<uint64_t, uint64_t>>& rows) const {
    if (!m_orderByKnown) return false;
    Expand();
    rows.clear();
    rows.reserve(m_ids.size());
    size_t place = 0;
    for (const auto& [orderBy, count] : m_orderByRuns) {
        for (uint64_t i = 0; i < count; ++i) rows.emplace_back(orderBy, m_ids[place++]);
    }
    return true;
}

void ResultSet::Add(uint64_t id) {
    Expand();
    if (m_pendingOrder != nullptr) DropFinishedOrder();
    if (m_orderByKnown) DropOrderBy();
    if (m_sorted && !m_ids.empty() && m_ids.back() >= id) m_dirty = true;
    m_ids.push_back(id);
}

void ResultSet::AddVersion(uint64_t id, uint64_t orderBy) {
    Expand();
    if (m_pendingOrder != nullptr) DropFinishedOrder();
    if (m_sorted && !m_ids.empty() && m_ids.back() >= id) m_dirty = true;
    m_ids.push_back(id);
    if (m_orderByKnown) AppendToRuns(m_orderByRuns, orderBy);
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
    Expand();
    if (m_pendingOrder != nullptr) DropFinishedOrder();
    // A set filled at once is most often a query's matches: room some set compacted gave back
    // is already touched.
    if (m_ids.capacity() == 0 && versions.size() * sizeof(uint64_t) >= SpareBuffers<std::vector<uint64_t>>::kLeastBytes) {
        m_ids = SpareBuffers<std::vector<uint64_t>>::Take();
    }
    MakeRoom(m_ids, versions.size());
    // AddVersion of each, in two tight passes: a large folder's children come this way.
    for (const auto& [id, orderBy] : versions) {
        if (m_sorted && !m_ids.empty() && m_ids.back() >= id) m_dirty = true;
        m_ids.push_back(id);
    }
    if (!m_orderByKnown) return;
    for (const auto& [id, orderBy] : versions) AppendToRuns(m_orderByRuns, orderBy);
}

size_t ResultSet::Size() const {
    if (m_compacted) return m_compactedSize;
    // A set in insertion order has nothing to sort; its count does not wait for a later order.
    if (m_sorted) Normalize();
    return m_ids.size();
}

bool ResultSet::IsPresent(uint64_t id) const {
    if (!m_sorted) return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
    Normalize();
    return std::binary_search(m_ids.begin(), m_ids.end(), id);
}

void ResultSet::Clear() {
    m_compacted = false;
    m_idRuns.clear();
    m_compactedSize = 0;
    m_pendingOrder.reset();
    m_ids.clear();
    m_dirty = false;
    m_orderByRuns.clear();
    m_orderByKnown = true;
}

void ResultSet::Intersect(const ResultSet& other) {
    DropFinishedOrder();
    DropOrderBy();
    Normalize();
    other.Normalize();
    KeepByPresence(other, true);
}

void ResultSet::Union(const ResultSet& other) {
    if (Empty() && m_sorted && other.m_sorted) {
        // Into an empty set: a copy, with the order-by values when other has them.
        m_ids = other.Ids();
        m_dirty = false;
        m_orderByRuns = other.m_orderByRuns;
        m_orderByKnown = other.m_orderByKnown;
        return;
    }
    for (uint64_t id : other.Ids()) Add(id);
}

void ResultSet::Subtract(const ResultSet& other) {
    DropFinishedOrder();
    DropOrderBy();
    Normalize();
    other.Normalize();
    KeepByPresence(other, false);
}

void ResultSet::KeepByPresence(const ResultSet& other, bool present) {
    std::vector<uint64_t> kept;
    const std::vector<uint64_t>& others = other.m_ids;
    if (m_sorted && other.m_sorted && others.size() / 16 <= m_ids.size()) {
        // Both lists in id order and of like sizes (a level's children against a session's
        // matches): one pass over the two, where a search of other's list per id cost more than
        // the rest of the set operation.
        auto at = others.begin();
        for (uint64_t id : m_ids) {
            while (at != others.end() && *at < id) ++at;
            if ((at != others.end() && *at == id) == present) kept.push_back(id);
        }
    } else {
        for (uint64_t id : m_ids) {
            if (other.IsPresent(id) == present) kept.push_back(id);
        }
    }
    m_ids.swap(kept);
}

void ResultSet::markAsUnsorted(size_t n) {
    DropFinishedOrder();
    DropOrderBy();
    Normalize();
    m_sorted = false;
    m_ids.reserve(n);
}

void ResultSet::Compact() {
    if (m_compacted || !m_sorted || m_pendingOrder != nullptr) return;
    Normalize();
    // Smaller lists come from memory the allocator reuses anyway.
    if (m_ids.size() * sizeof(uint64_t) < SpareBuffers<std::vector<uint64_t>>::kLeastBytes) return;
    // Worth it only while a run stands for several ids.
    Runs runs;
    if (!ConsecutiveRuns(m_ids, m_ids.size() / 8, runs)) return;
    m_idRuns = std::move(runs);
    m_compactedSize = m_ids.size();
    m_compacted = true;
    SpareBuffers<std::vector<uint64_t>>::Give(m_ids);
}

void ResultSet::Expand() const {
    if (!m_compacted) return;
    m_ids = SpareBuffers<std::vector<uint64_t>>::Take();
    m_ids.reserve(m_compactedSize);
    for (const auto& [first, count] : m_idRuns) {
        for (uint64_t i = 0; i < count; ++i) m_ids.push_back(first + i);
    }
    m_idRuns.clear();
    m_compactedSize = 0;
    m_compacted = false;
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
