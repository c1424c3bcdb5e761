// BinGuidStr_t is a GUID in raw form: 16 bytes, all zero for the null GUID. It is the key of
// many ordered maps and sets: ordering is an unsigned byte-wise comparison of the 16 bytes,
// equality is equality of all 16. A plain value: copied byte for byte, no sharing, no locks.
//
// Two ways in, not to be confused:
//  - from `const char*`: 16 RAW bytes are copied from the pointer (null pointer: the null GUID);
//  - from `std::string`: TEXT, hexadecimal digits with optional dashes ("0f1e...-..."). At most
//    32 digits are accepted once the dashes are removed; longer text or any character that is not
//    a hexadecimal digit gives the null GUID (and a log line), never a write past the 16 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace I2 {

class BinGuidStr_t {
public:
    static constexpr size_t kSize = 16;

    BinGuidStr_t();
    // REQUIRES: raw is null or points to at least 16 readable bytes.
    BinGuidStr_t(const char* raw);
    BinGuidStr_t& operator=(const char* raw);
    // Text form; see the header comment for what is accepted.
    BinGuidStr_t(std::string text);
    BinGuidStr_t(const BinGuidStr_t& other) = default;
    BinGuidStr_t& operator=(const BinGuidStr_t& other) = default;

    bool operator<(const BinGuidStr_t& other) const;
    bool operator==(const BinGuidStr_t& other) const;
    bool operator!=(const BinGuidStr_t& other) const { return !(*this == other); }
    // Compares with 16 raw bytes; a null pointer equals nothing.
    bool operator==(const char* raw) const;

    // True when all 16 bytes are zero.
    bool nullguid() const;
    // The 32-character hexadecimal text of the 16 bytes, no dashes.
    std::string toString() const;

    // The 16 raw bytes.
    const char* getBytes() const { return m_bytes; }

    // True when text holds at most 32 hexadecimal digits, dashes ignored.
    static bool IsValidText(const std::string& text);
    // True when text holds exactly 32 hexadecimal digits, dashes ignored: a whole GUID.
    static bool IsWholeGuidText(const std::string& text);

private:
    void Clear();

    char m_bytes[kSize];
};

}  // namespace I2
