#include "indexdb/CTreeRowStore.h"

#include <algorithm>

#include "indexdb/CTreeTable.h"

namespace I2 {

void CTreeRowStore::Keep(const CTreeCursorBase& cursor) {
    if (m_overflowed) return;
    // A row loaded from another store with columns unread is kept whole.
    if (cursor.m_unread != 0) cursor.ReadUnread();
    if (m_rows >= m_limit) {
        // The memory goes back now, not when the store goes.
        const size_t limit = m_limit;
        *this = CTreeRowStore();
        m_limit = limit;
        m_overflowed = true;
        return;
    }
    if (m_rows == 0) {
        const std::vector<ColumnDef>& columns = cursor.m_table->GetDef().columns;
        m_columns = std::min({columns.size(), cursor.m_values.size(), size_t{64}});
        m_byteColumns.clear();
        for (size_t i = 0; i < m_columns; ++i) {
            if (columns[i].type != ColumnType::kInteger) m_byteColumns.push_back(i);
        }
    }
    // Built apart and appended in one go: a table has at most 64 columns (a bit each in a cursor).
    int64_t integers[kHeader + 64];
    integers[0] = cursor.m_rowId;
    integers[1] = static_cast<int64_t>(cursor.m_read);
    integers[2] = cursor.m_order;
    integers[3] = cursor.m_descending ? 1 : 0;
    for (size_t i = 0; i < m_columns; ++i) integers[kHeader + i] = cursor.m_values[i].integer;
    m_integers.insert(m_integers.end(), integers, integers + RowWidth());
    for (size_t column : m_byteColumns) {
        m_bytes += cursor.m_values[column].bytes;
        m_bytesEnds.push_back(m_bytes.size());
    }
    ++m_rows;
}

void CTreeRowStore::Clear() {
    m_overflowed = false;
    m_rows = 0;
    m_columns = 0;
    m_byteColumns.clear();
    m_integers.clear();
    m_bytesEnds.clear();
    m_bytes.clear();
}

void CTreeRowStore::Load(size_t row, CTreeCursorBase& cursor) const {
    const int64_t* integers = m_integers.data() + row * RowWidth();
    const size_t columns = std::min(m_columns, cursor.m_values.size());
    for (size_t i = 0; i < columns; ++i) cursor.m_values[i].integer = integers[kHeader + i];
    const size_t* ends = m_bytesEnds.data() + row * m_byteColumns.size();
    size_t begin = row == 0 || m_byteColumns.empty() ? 0 : ends[-1];
    for (size_t k = 0; k < m_byteColumns.size() && m_byteColumns[k] < columns; ++k) {
        cursor.m_values[m_byteColumns[k]].bytes.assign(m_bytes, begin, ends[k] - begin);
        begin = ends[k];
    }
    cursor.m_rowId = integers[0];
    cursor.m_read = static_cast<uint64_t>(integers[1]);
    cursor.m_order = static_cast<int>(integers[2]);
    cursor.m_descending = integers[3] != 0;
    // The columns the search did not read are read from the row the first time a caller asks.
    const uint64_t all = m_columns >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_columns) - 1;
    cursor.m_unread = all & ~cursor.m_read;
    cursor.m_ok = true;
    cursor.m_errorCode = 0;
    cursor.m_changed = 0;
    // Nothing steps at this row: ++ seeks past its key.
    cursor.m_live = nullptr;
}

}  // namespace I2
