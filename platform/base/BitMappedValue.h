// BitMappedValue is a set of small ids (images, archive files) as a bitmap. Its size is the highest
// id it can hold plus one. An empty bitmap (never sized) admits every id; a sized one admits only
// the ids set, and none beyond its size.
//
// Ownership: a value type (copies are independent). Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace I2 {
namespace Utils {

class BitMappedValue {
public:
    BitMappedValue() = default;
    explicit BitMappedValue(uint64_t size) { reset(size); }

    // Clears every id and makes room for ids below size.
    void reset(uint64_t size);
    // Ids at or beyond the size are ignored.
    void setId(uint64_t id);
    void resetId(uint64_t id);
    // true for every id while the bitmap is empty; false beyond the size.
    bool isIdSet(uint64_t id) const { return m_bits.empty() || (id < m_bits.size() && m_bits[id]); }
    bool isEmpty() const { return m_bits.empty(); }
    uint64_t getMaxSize() const { return m_bits.size(); }
    // The ids set, ascending.
    void getValidIds(std::set<uint64_t>& ids) const;
    // The ids set, ascending, joined by separator: "7,9".
    std::string getValidIds(const std::string& separator) const;
    // Clears every id that is not in keep.
    void resetIdsNotFoundInSet(const std::set<uint64_t>& keep);

private:
    std::vector<bool> m_bits;
};

}  // namespace Utils
}  // namespace I2
