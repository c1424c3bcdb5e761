// KeskMD5: the MD5 digest (RFC 1321) of everything passed to Update. It backs the index's
// GUIDs, which need a stable 16-byte hash, not a secure one. One object per digest, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class KeskMD5 {
public:
    using Digest = std::array<unsigned char, 16>;

    KeskMD5();
    void Update(const void* bytes, size_t length);
    // The digest of everything given so far. REQUIRES: called once; Update not called after it.
    Digest Final();

    static Digest Of(std::string_view text);
    // The digest of text with each byte folded to lower case (std::tolower), without a folded copy.
    static Digest OfFolded(std::string_view text);

private:
    void Transform(const unsigned char block[64]);

    uint32_t m_state[4];
    uint64_t m_length = 0;  // bytes given so far
    unsigned char m_buffer[64];
};
