#include "indexdb/CTreeRowStore.h"

#include <algorithm>

#include "indexdb/CTreeTable.h"
#include "indexdb/SpareBuffers.h"

namespace I2 {

CTreeRowStore::~CTreeRowStore() { GiveBackRoom(); }

void CTreeRowStore::GiveBackRoom() {
    for (std::vector<int64_t>& block : m_blocks) SpareBuffers<std::vector<int64_t>>::Give(block);
    m_blocks.clear();
    SpareBuffers<std::vector<uint64_t>>::Give(m_rowStarts);
    SpareBuffers<std::string>::Give(m_bytes);
}

size_t CTreeRowStore::ShapeIndexOf(const CTreeCursorBase& cursor) {
    // Most often the shape of the row before.
    for (size_t i = m_shapes.size(); i-- > 0;) {
        const Shape& shape = m_shapes[i];
        if (shape.cursorRead == cursor.m_read && shape.pending == cursor.m_pending && shape.order == cursor.m_order &&
            shape.descending == cursor.m_descending) {
            return i;
        }
    }
    const uint64_t read = cursor.m_read & (m_columns >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_columns) - 1);
    Shape shape{read, cursor.m_read, cursor.m_pending, cursor.m_order, cursor.m_descending};
    for (uint64_t left = read; left != 0; left &= left - 1) {
        const int column = std::countr_zero(left);
        shape.columns[shape.width] = static_cast<uint8_t>(column);
        shape.place[static_cast<size_t>(column)] = static_cast<uint8_t>(shape.width++);
    }
    shape.integersOnly = (read & m_byteColumns) == 0;
    m_shapes.push_back(shape);
    return m_shapes.size() - 1;
}

void CTreeRowStore::Keep(const CTreeCursorBase& cursor) {
    if (m_overflowed) return;
    // A row loaded from another store with columns unread is kept whole.
    if (cursor.m_unread != 0) cursor.ReadUnread();
    if (Size() >= m_limit) {
        // The memory goes back now, not when the store goes.
        const size_t limit = m_limit;
        GiveBackRoom();
        *this = CTreeRowStore();
        m_limit = limit;
        m_overflowed = true;
        return;
    }
    if (Empty()) {
        if (m_rowStarts.capacity() == 0) m_rowStarts = SpareBuffers<std::vector<uint64_t>>::Take();
        m_columns = std::min({cursor.m_table->GetDef().columns.size(), cursor.m_values.size(), size_t{64}});
        m_byteColumns = cursor.m_table->ByteColumns() & (m_columns >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_columns) - 1);
    }
    const size_t shapeIndex = ShapeIndexOf(cursor);
    const Shape& shape = m_shapes[shapeIndex];
    const size_t width = kHeader + shape.width;
    if (m_blocks.empty() || m_blocks.back().size() + width > kBlockIntegers) {
        m_blocks.push_back(SpareBuffers<std::vector<int64_t>>::Take());
        m_blocks.back().reserve(kBlockIntegers);
    }
    std::vector<int64_t>& block = m_blocks.back();
    m_rowStarts.push_back((m_blocks.size() - 1) << kBlockShift | block.size());
    // Made whole here and appended in one copy, inside the room reserved (nothing moves): a resize
    // would clear the room first, a cost per row as large as the copy.
    int64_t row[kHeader + 64];
    row[0] = cursor.m_rowId;
    row[1] = static_cast<int64_t>(shapeIndex);
    row[2] = static_cast<int64_t>(m_bytes.size());
    int64_t* out = row + kHeader;
    if (shape.integersOnly) {
        for (size_t i = 0; i < shape.width; ++i) out[i] = cursor.m_values[shape.columns[i]].integer;
    } else {
        for (size_t i = 0; i < shape.width; ++i) {
            const int column = shape.columns[i];
            if ((m_byteColumns >> column & 1) == 0) {
                out[i] = cursor.m_values[column].integer;
            } else {
                m_bytes += cursor.m_values[column].bytes;
                out[i] = static_cast<int64_t>(m_bytes.size());
            }
        }
    }
    block.insert(block.end(), row, row + width);
}

void CTreeRowStore::Clear() {
    m_overflowed = false;
    m_columns = 0;
    m_byteColumns = 0;
    m_shapes.clear();
    GiveBackRoom();
}

void CTreeRowStore::Load(size_t row, CTreeCursorBase& cursor) const {
    const int64_t* values = RowAt(row);
    const Shape& shape = m_shapes[static_cast<size_t>(values[1])];
    const int64_t* value = values + kHeader;
    // Columns beyond the cursor's values are not loaded (they come last, in column order).
    size_t loaded = shape.width;
    while (loaded > 0 && shape.columns[loaded - 1] >= cursor.m_values.size()) --loaded;
    if (shape.integersOnly) {
        for (size_t i = 0; i < loaded; ++i) cursor.m_values[shape.columns[i]].integer = value[i];
    } else {
        size_t begin = static_cast<size_t>(values[2]);
        for (size_t i = 0; i < loaded; ++i) {
            const int column = shape.columns[i];
            if ((m_byteColumns >> column & 1) == 0) {
                cursor.m_values[column].integer = value[i];
            } else {
                const size_t end = static_cast<size_t>(value[i]);
                cursor.m_values[column].bytes.assign(m_bytes, begin, end - begin);
                begin = end;
            }
        }
    }
    cursor.m_rowId = values[0];
    cursor.m_read = shape.cursorRead;
    cursor.m_order = shape.order;
    cursor.m_descending = shape.descending;
    cursor.m_within = 0;  // ++ reads on in the order, as after any search
    cursor.m_pending = shape.pending;
    // The columns the search did not read are read from the row the first time a caller asks.
    const uint64_t all = m_columns >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_columns) - 1;
    cursor.m_unread = all & ~shape.read;
    cursor.m_ok = true;
    cursor.m_errorCode = 0;
    cursor.m_changed = 0;
    // Nothing steps at this row: ++ seeks past its key.
    cursor.m_live = nullptr;
}

void CTreeRowStore::LoadAsRead(size_t row, CTreeCursorBase& cursor) const {
    Load(row, cursor);
    cursor.m_unread = 0;
}

}  // namespace I2
