/*
 * Keeps one bit per id in a vector whose length is the limit on ids; changing single ids never
 * changes that length, only reset does.
 */
#include "base/BitMappedValue.h"

namespace I2 {
namespace Utils {

// A size of 0 brings back the unsized state, in which isIdSet admits every id.
void BitMappedValue::reset(uint64_t size) { m_bits.assign(size, false); }

void BitMappedValue::setId(uint64_t id) {
    // The bound is checked here because vector indexing does not check it. An unsized bitmap
    // therefore ignores every setId and stays unsized.
    if (id < m_bits.size()) m_bits[id] = true;
}

void BitMappedValue::resetId(uint64_t id) {
    if (id < m_bits.size()) m_bits[id] = false;
}


// Adds to ids without clearing it first. An unsized bitmap adds nothing, although isIdSet answers
// true for it.
void BitMappedValue::getValidIds(std::set<uint64_t>& ids) const {
    for (uint64_t id = 0; id < m_bits.size(); ++id) {
        if (m_bits[id]) ids.insert(id);
    }
}

std::string BitMappedValue::getValidIds(const std::string& separator) const {
    std::string text;
    for (uint64_t id = 0; id < m_bits.size(); ++id) {
        if (!m_bits[id]) continue;
        if (!text.empty()) text += separator;
        text += std::to_string(id);
    }
    return text;
}

// The size stays even if no id is left, so the bitmap then admits none, not all.
void BitMappedValue::resetIdsNotFoundInSet(const std::set<uint64_t>& keep) {
    for (uint64_t id = 0; id < m_bits.size(); ++id) {
        if (m_bits[id] && keep.count(id) == 0) m_bits[id] = false;
    }
}

}  // namespace Utils
}  // namespace I2
