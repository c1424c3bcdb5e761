#include "base/KeskMD5.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// One step of a round: the round's function of b, c, d, one message word, the step's constant and
// shift. The 64 steps are written out: a loop choosing function and word per step costs about
// twice the instructions, and a GUID is hashed for every item played.
template <typename Function>
inline void Step(Function f, uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t sine, int shift) {
    a = b + RotateLeft(a + f(b, c, d) + word + sine, shift);
}

inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return (d & b) | (~d & c); }
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

}  // namespace

KeskMD5::KeskMD5() : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_buffer{} {}

void KeskMD5::Transform(const unsigned char block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    // Four steps at a time, the roles of a, b, c and d turning as they do from step to step.
    for (int i = 0; i < 16; i += 4) {
        Step(F, a, b, c, d, w[i], kSine[i], 7);
        Step(F, d, a, b, c, w[i + 1], kSine[i + 1], 12);
        Step(F, c, d, a, b, w[i + 2], kSine[i + 2], 17);
        Step(F, b, c, d, a, w[i + 3], kSine[i + 3], 22);
    }
    for (int i = 16; i < 32; i += 4) {
        Step(G, a, b, c, d, w[(5 * i + 1) % 16], kSine[i], 5);
        Step(G, d, a, b, c, w[(5 * i + 6) % 16], kSine[i + 1], 9);
        Step(G, c, d, a, b, w[(5 * i + 11) % 16], kSine[i + 2], 14);
        Step(G, b, c, d, a, w[(5 * i + 16) % 16], kSine[i + 3], 20);
    }
    for (int i = 32; i < 48; i += 4) {
        Step(H, a, b, c, d, w[(3 * i + 5) % 16], kSine[i], 4);
        Step(H, d, a, b, c, w[(3 * i + 8) % 16], kSine[i + 1], 11);
        Step(H, c, d, a, b, w[(3 * i + 11) % 16], kSine[i + 2], 16);
        Step(H, b, c, d, a, w[(3 * i + 14) % 16], kSine[i + 3], 23);
    }
    for (int i = 48; i < 64; i += 4) {
        Step(I, a, b, c, d, w[(7 * i) % 16], kSine[i], 6);
        Step(I, d, a, b, c, w[(7 * i + 7) % 16], kSine[i + 1], 10);
        Step(I, c, d, a, b, w[(7 * i + 14) % 16], kSine[i + 2], 15);
        Step(I, b, c, d, a, w[(7 * i + 21) % 16], kSine[i + 3], 21);
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void KeskMD5::Update(const void* bytes, size_t length) {
    if (bytes == nullptr) return;
    const unsigned char* input = static_cast<const unsigned char*>(bytes);
    size_t used = static_cast<size_t>(m_length % 64);
    m_length += length;
    while (length > 0) {
        size_t take = std::min(length, 64 - used);
        std::memcpy(m_buffer + used, input, take);
        used += take;
        input += take;
        length -= take;
        if (used == 64) {
            Transform(m_buffer);
            used = 0;
        }
    }
}

KeskMD5::Digest KeskMD5::Final() {
    uint64_t bitLength = m_length * 8;
    static const unsigned char kPadding[64] = {0x80};
    size_t used = static_cast<size_t>(m_length % 64);
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    unsigned char lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(bitLength >> (8 * i));
    Update(lengthBytes, 8);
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
