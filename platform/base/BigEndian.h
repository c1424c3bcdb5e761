// Numbers kept most significant byte first: read the same on every host, and ordered as their
// bytes compare. A plain load and a byte swap, not a loop over the bytes: the GUID merge of a
// job's commit reads two such numbers for every row it merges.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace I2 {

// The 8 bytes at bytes as a number, the first byte most significant. bytes need no alignment.
inline uint64_t ReadBigEndian64(const void* bytes) {
    uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    return value;
}

}  // namespace I2
