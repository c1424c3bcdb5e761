// KeskCRC32: the reflected CRC-32 (polynomial 0xEDB88320, start 0xFFFFFFFF, final complement)
// of everything passed to UpdateCRC32 so far. "123456789" gives 0xCBF43926. One object per
// computation, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KeskCRC32 {
public:
    void UpdateCRC32(const void* bytes, size_t length);
    uint32_t GetCRC32() const { return m_crc; }
    void Reset() { m_crc = 0; }

    // The CRC-32 of a text.
    static uint32_t Of(const std::string& text);
    // The lane key of a text: its CRC-32 shifted right by one, so always below 2^31.
    static int64_t LaneKey(const std::string& text) { return static_cast<int64_t>(Of(text) >> 1); }

private:
    uint32_t m_crc = 0;  // zlib's running value: already complemented
};
