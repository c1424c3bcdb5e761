#include "indexdb/VersionTableIterator.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"

namespace I2 {

VersionTableIterator::VersionTableIterator() = default;
VersionTableIterator::~VersionTableIterator() = default;

VersionTableCursor* VersionTableIterator::First(ResultSet* result, VersionTable* table) {
    m_result = result;
    m_table = table;
    m_next = 0;
    if (result == nullptr || table == nullptr) return nullptr;
    m_cursor = table->NewCursor();
    if (m_forceFullScan) {
        if (m_newestFirst) {
            table->Search(*m_cursor, VersionTable::kById, {uint64_t{UINT64_MAX}}, kCompareNextDown);
        } else {
            table->Scan(*m_cursor);
        }
        while (m_cursor->IsOK() && !result->IsPresent(m_cursor->GetVersionId())) (*m_cursor)++;
        return m_cursor.get();
    }
    // A set kept in insertion order is still walked in table order.
    m_ids = result->Ids();
    if (!result->IsSorted()) std::sort(m_ids.begin(), m_ids.end());
    if (m_newestFirst) SortNewestFirst();
    return Seek();
}

VersionTableCursor* VersionTableIterator::Next() {
    if (!m_cursor) return nullptr;
    if (!m_forceFullScan) return Seek();
    if (!m_cursor->IsOK()) return m_cursor.get();
    do {
        (*m_cursor)++;
    } while (m_cursor->IsOK() && !m_result->IsPresent(m_cursor->GetVersionId()));
    return m_cursor.get();
}

void VersionTableIterator::SortNewestFirst() {
    std::vector<std::pair<uint64_t, uint64_t>> rows;  // (order-by, id) of the ids that have a row
    rows.reserve(m_ids.size());
    for (uint64_t id : m_ids) {
        m_table->Search(*m_cursor, VersionTable::kById, {id}, kCompareExact);
        if (m_cursor->IsOK()) rows.emplace_back(m_cursor->GetOrderBy(), id);
    }
    std::sort(rows.begin(), rows.end(), std::greater<>());
    m_ids.clear();
    for (const auto& row : rows) m_ids.push_back(row.second);
}

VersionTableCursor* VersionTableIterator::Seek() {
    while (m_next < m_ids.size()) {
        const uint64_t id = m_ids[m_next++];
        m_table->Search(*m_cursor, VersionTable::kById, {id}, kCompareExact);
        if (m_cursor->IsOK()) return m_cursor.get();
    }
    // Past the last id: leave the cursor on no row.
    m_table->Search(*m_cursor, VersionTable::kById, {uint64_t{UINT64_MAX}}, kCompareExact);
    return m_cursor.get();
}

}  // namespace I2
