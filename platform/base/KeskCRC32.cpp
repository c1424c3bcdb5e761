/*
 * Feeds bytes to zlib's running CRC-32, so input passed in pieces gives the same value as input
 * passed whole.
 */
#include "base/KeskCRC32.h"

#include <zlib.h>

void KeskCRC32::UpdateCRC32(const void* bytes, size_t length) {
    // zlib answers a null buffer with its initial value, which would discard the CRC gathered so
    // far.
    if (bytes == nullptr || length == 0) return;
    m_crc = static_cast<uint32_t>(crc32_z(m_crc, static_cast<const Bytef*>(bytes), length));
}

uint32_t KeskCRC32::Of(const std::string& text) {
    KeskCRC32 crc;
    crc.UpdateCRC32(text.data(), text.size());
    return crc.GetCRC32();
}
