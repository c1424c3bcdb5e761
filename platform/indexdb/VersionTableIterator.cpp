#include "indexdb/VersionTableIterator.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include "indexdb/CTreeRowStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"

namespace I2 {

namespace {

// Rows the cursor steps over to reach the next id before a search is cheaper: a step reads one row,
// a search descends the table's tree afresh.
constexpr uint64_t kMostSteps = 16;

}  // namespace

VersionTableIterator::VersionTableIterator() = default;
VersionTableIterator::~VersionTableIterator() = default;

VersionTableCursor* VersionTableIterator::First(ResultSet* result, VersionTable* table) {
    m_result = result;
    m_table = table;
    m_next = 0;
    m_ids.clear();
    m_scanning = false;
    m_loading = false;
    if (result == nullptr || table == nullptr) return nullptr;
    m_cursor = table->NewCursor();
    m_cursor->ReadOnlyColumnMask(m_columns);
    if (m_keptRows != nullptr && !m_forceFullScan && OrderKeptRows()) {
        m_loading = true;
        return Seek();
    }
    if (m_forceFullScan && !m_newestFirst) {
        m_scanning = true;
        table->Scan(*m_cursor);
        while (m_cursor->IsOK() && !result->IsPresent(m_cursor->GetVersionId())) (*m_cursor)++;
        return m_cursor.get();
    }
    if (!m_forceFullScan) {
        // A set kept in insertion order is still walked in table order.
        m_ids = result->Ids();
        if (!result->IsSorted()) std::sort(m_ids.begin(), m_ids.end());
    }
    m_descending = false;
    if (m_newestFirst) SortNewestFirst();
    return Seek();
}

VersionTableCursor* VersionTableIterator::Next() {
    if (!m_cursor) return nullptr;
    if (!m_scanning) return Seek();
    if (!m_cursor->IsOK()) return m_cursor.get();
    do {
        (*m_cursor)++;
    } while (m_cursor->IsOK() && !m_result->IsPresent(m_cursor->GetVersionId()));
    return m_cursor.get();
}

void VersionTableIterator::SortNewestFirst() {
    std::vector<std::pair<uint64_t, uint64_t>> rows;  // (order-by, id) of the set's rows
    if (m_forceFullScan) {
        for (m_table->Scan(*m_cursor); m_cursor->IsOK(); (*m_cursor)++) {
            if (m_result->IsPresent(m_cursor->GetVersionId())) {
                rows.emplace_back(m_cursor->GetOrderBy(), m_cursor->GetVersionId());
            }
        }
    } else if (m_result->OrderByOfIds(rows)) {
        // The set came from the rows themselves: their order-by values need no second read. An id
        // whose row went since is passed over by the walk.
    } else {
        rows.reserve(m_ids.size());
        for (uint64_t id : m_ids) {
            if (MoveTo(id, false)) rows.emplace_back(m_cursor->GetOrderBy(), id);
        }
    }
    // Rows gathered in id order are most often in order-by order already (a later job's versions
    // have later ids and times): turned round, they need no sort.
    if (std::is_sorted(rows.begin(), rows.end())) {
        std::reverse(rows.begin(), rows.end());
    } else {
        std::sort(rows.begin(), rows.end(), std::greater<>());
    }
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    m_ids.clear();
    m_ids.reserve(rows.size());
    for (const auto& row : rows) m_ids.push_back(row.second);
    // Rows of one backup time (most often all of a job's) follow each other by descending id.
    m_descending = true;
}

bool VersionTableIterator::MoveTo(uint64_t id, bool descending) {
    return m_table->SeekId(*m_cursor, VersionTable::kById, id, descending, kMostSteps);
}

bool VersionTableIterator::OrderRowsKeptInIdOrder() {
    const std::vector<uint64_t>& ids = m_result->Ids();
    if (!m_result->IsSorted() || ids.size() != m_keptRows->Size()) return false;
    // Rows in id order whose ids are the set's, one by one, hold each id of the set once. Newest
    // first they are also in (order-by, id) order when their order-by values never fall.
    uint64_t lastOrderBy = 0;
    for (size_t row = 0; row < ids.size(); ++row) {
        if (!m_keptRows->Holds(row, VersionTableCursor::kId)) return false;
        if (static_cast<uint64_t>(m_keptRows->GetInt(row, VersionTableCursor::kId)) != ids[row]) return false;
        if (!m_newestFirst) continue;
        if (!m_keptRows->Holds(row, VersionTableCursor::kOrderBy)) return false;
        const auto orderBy = static_cast<uint64_t>(m_keptRows->GetInt(row, VersionTableCursor::kOrderBy));
        if (orderBy < lastOrderBy) return false;
        lastOrderBy = orderBy;
    }
    m_keptOrderKind = m_newestFirst ? KeptOrder::kReversed : KeptOrder::kAsKept;
    return true;
}

bool VersionTableIterator::OrderKeptRows() {
    m_keptOrderKind = KeptOrder::kListed;
    m_keptOrder.clear();
    const size_t count = m_keptRows->Size();
    if (count != m_result->Size()) return false;
    if (OrderRowsKeptInIdOrder()) return true;
    std::vector<std::tuple<uint64_t, uint64_t, size_t>> rows;  // (order-by, id, kept row) in walk order
    rows.reserve(count);
    for (size_t row = 0; row < count; ++row) {
        // Rows kept without the columns the order needs are read again.
        if (!m_keptRows->Holds(row, VersionTableCursor::kId)) return false;
        if (m_newestFirst && !m_keptRows->Holds(row, VersionTableCursor::kOrderBy)) return false;
        const auto id = static_cast<uint64_t>(m_keptRows->GetInt(row, VersionTableCursor::kId));
        if (!m_result->IsPresent(id)) return false;
        // Table order is by id alone: the order-by part is left 0 then.
        const auto orderBy = m_newestFirst ? static_cast<uint64_t>(m_keptRows->GetInt(row, VersionTableCursor::kOrderBy)) : 0;
        rows.emplace_back(orderBy, id, row);
    }
    if (m_newestFirst) {
        // As in SortNewestFirst: rows read in id order are most often in order-by order already.
        if (std::is_sorted(rows.begin(), rows.end())) {
            std::reverse(rows.begin(), rows.end());
        } else {
            std::sort(rows.begin(), rows.end(), std::greater<>());
        }
    } else {
        std::sort(rows.begin(), rows.end());
    }
    // A row kept twice leaves some id of the set without a row of its own.
    const auto sameId = [](const auto& a, const auto& b) { return std::get<1>(a) == std::get<1>(b); };
    if (std::adjacent_find(rows.begin(), rows.end(), sameId) != rows.end()) return false;
    m_keptOrder.reserve(count);
    for (const auto& row : rows) m_keptOrder.push_back(std::get<2>(row));
    return true;
}

VersionTableCursor* VersionTableIterator::Seek() {
    if (m_loading) {
        const size_t count = m_keptOrderKind == KeptOrder::kListed ? m_keptOrder.size() : m_keptRows->Size();
        if (m_next < count) {
            const size_t at = m_next++;
            const size_t row = m_keptOrderKind == KeptOrder::kListed ? m_keptOrder[at]
                               : m_keptOrderKind == KeptOrder::kAsKept ? at
                                                                        : count - 1 - at;
            m_keptRows->Load(row, *m_cursor);
            return m_cursor.get();
        }
        m_cursor->Reset();
        return m_cursor.get();
    }
    while (m_next < m_ids.size()) {
        if (MoveTo(m_ids[m_next++], m_descending)) return m_cursor.get();
    }
    // Past the last id: the cursor is on no row.
    m_cursor->Reset();
    return m_cursor.get();
}

}  // namespace I2
