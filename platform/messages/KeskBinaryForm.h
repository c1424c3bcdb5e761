// The building blocks of the messages' binary form (see KeskMessageBinary.cpp for the layout): its
// varints and fixed-size integers, and the length that comes before a nested message's bytes. The
// codec and KeskBinaryWriter both write with them, so that a message has one binary form whichever
// of them wrote it. Internal to the message library. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace KeskBinaryForm {

constexpr size_t kClassHashSize = 4;
constexpr size_t kIntegerSize = 8;
constexpr size_t kLongestVarint = 10;

// Writes value as an unsigned LEB128 varint in its shortest form; returns the bytes written.
inline size_t EncodeVarint(uint64_t value, char* bytes) {
    size_t count = 0;
    while (value >= 0x80) {
        bytes[count++] = static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    bytes[count++] = static_cast<char>(value);
    return count;
}

inline void PutVarint(std::string& out, uint64_t value) {
    char bytes[kLongestVarint];
    out.append(bytes, EncodeVarint(value, bytes));
}

// Writes the size low bytes of value, little-endian; returns size.
inline size_t EncodeFixed(uint64_t value, size_t size, char* bytes) {
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return size;
}

inline void PutFixed(std::string& out, uint64_t value, size_t size) {
    char bytes[kIntegerSize];
    out.append(bytes, EncodeFixed(value, size, bytes));
}

// A message begins with its class hash and its count of set fields, known only once they are
// written: one byte is kept for the count, put in place by EndVarintBefore(out, countStart, count).
// Returns countStart.
inline size_t BeginMessage(std::string& out, uint32_t classHash) {
    char head[kClassHashSize + 1];
    head[EncodeFixed(classHash, kClassHashSize, head)] = '\0';
    out.append(head, sizeof head);
    return out.size();
}

// A field's head begins with its storage index and the byte of its kind; returns their size.
inline size_t EncodeFieldStart(uint32_t index, uint8_t kind, char* head) {
    const size_t size = EncodeVarint(index, head);
    head[size] = static_cast<char>(kind);
    return size + 1;
}

// A nested message's length comes before its bytes, but is known only once they are written.
// Its bytes are written straight into out behind one byte kept for the length, and moved on only
// when the length needs more: most lengths fit in one byte, and no level of nesting copies what
// its sub-objects wrote. Returns where the bytes begin.
inline size_t BeginLengthPrefixed(std::string& out) {
    out.push_back('\0');
    return out.size();
}

// Puts value as a varint into the byte kept at start - 1, moving what follows on when it needs more.
inline void EndVarintBefore(std::string& out, size_t start, uint64_t value) {
    char bytes[kLongestVarint];
    const size_t count = EncodeVarint(value, bytes);
    if (count == 1) {  // most: the byte kept serves
        out[start - 1] = bytes[0];
        return;
    }
    out.insert(start, count - 1, '\0');
    std::memcpy(&out[start - 1], bytes, count);
}

// Puts the length of what was written since BeginLengthPrefixed gave start before it.
inline void EndLengthPrefixed(std::string& out, size_t start) { EndVarintBefore(out, start, out.size() - start); }

}  // namespace KeskBinaryForm
