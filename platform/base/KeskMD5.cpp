#include "base/KeskMD5.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

namespace {

inline uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// One step of a round: the round's function of b, c, d, one message word, the step's constant and
// shift. Every step is written out with its word, constant and shift as constants (a step loop
// that picks them at run time costs about twice the instructions), and a GUID is hashed for every
// item played.
#define KESK_MD5_STEP(f, a, b, c, d, word, sine, shift) (a) = (b) + RotateLeft((a) + f((b), (c), (d)) + (word) + (sine), (shift))

}  // namespace

KeskMD5::KeskMD5() : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_buffer{} {}

void KeskMD5::Transform(const unsigned char block[64]) {
    // The block's words are little-endian: on such a machine they are the block's bytes as they lie.
    uint32_t w[16];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(w, block, sizeof w);
    } else {
        for (int i = 0; i < 16; ++i) {
            w[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
                   (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
        }
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    KESK_MD5_STEP(F, a, b, c, d, w[0], 0xd76aa478, 7);
    KESK_MD5_STEP(F, d, a, b, c, w[1], 0xe8c7b756, 12);
    KESK_MD5_STEP(F, c, d, a, b, w[2], 0x242070db, 17);
    KESK_MD5_STEP(F, b, c, d, a, w[3], 0xc1bdceee, 22);
    KESK_MD5_STEP(F, a, b, c, d, w[4], 0xf57c0faf, 7);
    KESK_MD5_STEP(F, d, a, b, c, w[5], 0x4787c62a, 12);
    KESK_MD5_STEP(F, c, d, a, b, w[6], 0xa8304613, 17);
    KESK_MD5_STEP(F, b, c, d, a, w[7], 0xfd469501, 22);
    KESK_MD5_STEP(F, a, b, c, d, w[8], 0x698098d8, 7);
    KESK_MD5_STEP(F, d, a, b, c, w[9], 0x8b44f7af, 12);
    KESK_MD5_STEP(F, c, d, a, b, w[10], 0xffff5bb1, 17);
    KESK_MD5_STEP(F, b, c, d, a, w[11], 0x895cd7be, 22);
    KESK_MD5_STEP(F, a, b, c, d, w[12], 0x6b901122, 7);
    KESK_MD5_STEP(F, d, a, b, c, w[13], 0xfd987193, 12);
    KESK_MD5_STEP(F, c, d, a, b, w[14], 0xa679438e, 17);
    KESK_MD5_STEP(F, b, c, d, a, w[15], 0x49b40821, 22);

    KESK_MD5_STEP(G, a, b, c, d, w[1], 0xf61e2562, 5);
    KESK_MD5_STEP(G, d, a, b, c, w[6], 0xc040b340, 9);
    KESK_MD5_STEP(G, c, d, a, b, w[11], 0x265e5a51, 14);
    KESK_MD5_STEP(G, b, c, d, a, w[0], 0xe9b6c7aa, 20);
    KESK_MD5_STEP(G, a, b, c, d, w[5], 0xd62f105d, 5);
    KESK_MD5_STEP(G, d, a, b, c, w[10], 0x02441453, 9);
    KESK_MD5_STEP(G, c, d, a, b, w[15], 0xd8a1e681, 14);
    KESK_MD5_STEP(G, b, c, d, a, w[4], 0xe7d3fbc8, 20);
    KESK_MD5_STEP(G, a, b, c, d, w[9], 0x21e1cde6, 5);
    KESK_MD5_STEP(G, d, a, b, c, w[14], 0xc33707d6, 9);
    KESK_MD5_STEP(G, c, d, a, b, w[3], 0xf4d50d87, 14);
    KESK_MD5_STEP(G, b, c, d, a, w[8], 0x455a14ed, 20);
    KESK_MD5_STEP(G, a, b, c, d, w[13], 0xa9e3e905, 5);
    KESK_MD5_STEP(G, d, a, b, c, w[2], 0xfcefa3f8, 9);
    KESK_MD5_STEP(G, c, d, a, b, w[7], 0x676f02d9, 14);
    KESK_MD5_STEP(G, b, c, d, a, w[12], 0x8d2a4c8a, 20);

    KESK_MD5_STEP(H, a, b, c, d, w[5], 0xfffa3942, 4);
    KESK_MD5_STEP(H, d, a, b, c, w[8], 0x8771f681, 11);
    KESK_MD5_STEP(H, c, d, a, b, w[11], 0x6d9d6122, 16);
    KESK_MD5_STEP(H, b, c, d, a, w[14], 0xfde5380c, 23);
    KESK_MD5_STEP(H, a, b, c, d, w[1], 0xa4beea44, 4);
    KESK_MD5_STEP(H, d, a, b, c, w[4], 0x4bdecfa9, 11);
    KESK_MD5_STEP(H, c, d, a, b, w[7], 0xf6bb4b60, 16);
    KESK_MD5_STEP(H, b, c, d, a, w[10], 0xbebfbc70, 23);
    KESK_MD5_STEP(H, a, b, c, d, w[13], 0x289b7ec6, 4);
    KESK_MD5_STEP(H, d, a, b, c, w[0], 0xeaa127fa, 11);
    KESK_MD5_STEP(H, c, d, a, b, w[3], 0xd4ef3085, 16);
    KESK_MD5_STEP(H, b, c, d, a, w[6], 0x04881d05, 23);
    KESK_MD5_STEP(H, a, b, c, d, w[9], 0xd9d4d039, 4);
    KESK_MD5_STEP(H, d, a, b, c, w[12], 0xe6db99e5, 11);
    KESK_MD5_STEP(H, c, d, a, b, w[15], 0x1fa27cf8, 16);
    KESK_MD5_STEP(H, b, c, d, a, w[2], 0xc4ac5665, 23);

    KESK_MD5_STEP(I, a, b, c, d, w[0], 0xf4292244, 6);
    KESK_MD5_STEP(I, d, a, b, c, w[7], 0x432aff97, 10);
    KESK_MD5_STEP(I, c, d, a, b, w[14], 0xab9423a7, 15);
    KESK_MD5_STEP(I, b, c, d, a, w[5], 0xfc93a039, 21);
    KESK_MD5_STEP(I, a, b, c, d, w[12], 0x655b59c3, 6);
    KESK_MD5_STEP(I, d, a, b, c, w[3], 0x8f0ccc92, 10);
    KESK_MD5_STEP(I, c, d, a, b, w[10], 0xffeff47d, 15);
    KESK_MD5_STEP(I, b, c, d, a, w[1], 0x85845dd1, 21);
    KESK_MD5_STEP(I, a, b, c, d, w[8], 0x6fa87e4f, 6);
    KESK_MD5_STEP(I, d, a, b, c, w[15], 0xfe2ce6e0, 10);
    KESK_MD5_STEP(I, c, d, a, b, w[6], 0xa3014314, 15);
    KESK_MD5_STEP(I, b, c, d, a, w[13], 0x4e0811a1, 21);
    KESK_MD5_STEP(I, a, b, c, d, w[4], 0xf7537e82, 6);
    KESK_MD5_STEP(I, d, a, b, c, w[11], 0xbd3af235, 10);
    KESK_MD5_STEP(I, c, d, a, b, w[2], 0x2ad7d2bb, 15);
    KESK_MD5_STEP(I, b, c, d, a, w[9], 0xeb86d391, 21);
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

#undef KESK_MD5_STEP

void KeskMD5::Update(const void* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return;
    const unsigned char* input = static_cast<const unsigned char*>(bytes);
    size_t used = static_cast<size_t>(m_length % 64);
    m_length += length;
    // Most pieces are short and fit in the block begun: one copy.
    if (used + length < 64) {
        std::memcpy(m_buffer + used, input, length);
        return;
    }
    if (used != 0) {
        const size_t take = 64 - used;
        std::memcpy(m_buffer + used, input, take);
        Transform(m_buffer);
        input += take;
        length -= take;
    }
    for (; length >= 64; input += 64, length -= 64) Transform(input);
    std::memcpy(m_buffer, input, length);
}

KeskMD5::Digest KeskMD5::Final() {
    const uint64_t bitLength = m_length * 8;
    size_t used = static_cast<size_t>(m_length % 64);
    // The padding is written into the block in place: a 1 bit, zeros, and the length in bits, in a
    // block of its own when the last one has no room left for the length.
    m_buffer[used++] = 0x80;
    if (used > 56) {
        std::memset(m_buffer + used, 0, 64 - used);
        Transform(m_buffer);
        used = 0;
    }
    std::memset(m_buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) m_buffer[56 + i] = static_cast<unsigned char>(bitLength >> (8 * i));
    Transform(m_buffer);
    Digest digest;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<unsigned char>(m_state[i] >> (8 * j));
    }
    return digest;
}

KeskMD5::Digest KeskMD5::Of(std::string_view text) {
    KeskMD5 md5;
    md5.Update(text.data(), text.size());
    return md5.Final();
}

KeskMD5::Digest KeskMD5::OfFolded(std::string_view text) {
    KeskMD5 md5;
    char lowered[64];
    while (!text.empty()) {
        const size_t take = std::min(sizeof(lowered), text.size());
        for (size_t i = 0; i < take; ++i) lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        md5.Update(lowered, take);
        text.remove_prefix(take);
    }
    return md5.Final();
}
