/*
 * Converts GUIDs between 16 raw bytes and hexadecimal text, and compares them byte by byte. Text
 * loses its dashes and is validated before it is decoded; rejected text is logged, cut to 64
 * characters, and leaves the null GUID.
 */
#include "core/BinGuidStr.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"

namespace I2 {

namespace {

constexpr size_t kMaxHexDigits = 2 * BinGuidStr_t::kSize;
// Enough of a bad text to recognise it in the log without flooding it.
constexpr size_t kLoggedTextLimit = 64;

void LogRejectedText(const std::string& text) {
    EvDebug log;
    std::string shown = text.substr(0, kLoggedTextLimit);
    log.Debug(__PRETTY_FUNCTION__, "Invalid GUID text [%s]%s: more than %zu hexadecimal digits or a character that is "
              "not one. Using the null GUID.", shown.c_str(), text.size() > kLoggedTextLimit ? "..." : "",
              kMaxHexDigits);
}

}  // namespace

BinGuidStr_t::BinGuidStr_t() { Clear(); }

BinGuidStr_t::BinGuidStr_t(const char* raw) { *this = raw; }

BinGuidStr_t& BinGuidStr_t::operator=(const char* raw) {
    if (raw == nullptr) {
        Clear();
    } else {
        std::memcpy(m_bytes, raw, kSize);
    }
    return *this;
}

BinGuidStr_t::BinGuidStr_t(std::string text) {
    // Must come first: the early return for rejected text relies on the bytes already being zero.
    Clear();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    // Bounds the decoding that follows: two digits fill one byte, so 32 digits are all that
    // m_bytes can hold. Empty text passes, having zero digits.
    if (!IsValidText(text)) {
        LogRejectedText(text);
        return;
    }
    Utils::md5_str_to_bytes(text.c_str(), reinterpret_cast<unsigned char*>(m_bytes));
}

bool BinGuidStr_t::IsValidText(const std::string& text) {
    size_t digits = 0;
    // Read as unsigned because isxdigit is undefined for the negative values a plain char can
    // take.
    for (unsigned char c : text) {
        if (c == '-') continue;
        if (!std::isxdigit(c)) return false;
        ++digits;
    }
    return digits <= kMaxHexDigits;
}

bool BinGuidStr_t::IsWholeGuidText(const std::string& text) {
    size_t digits = 0;
    // Counts every character but dashes, hexadecimal or not, so 32 letters "z" reach the right
    // count and only IsValidText turns them down.
    for (char c : text) digits += c != '-';
    return digits == kMaxHexDigits && IsValidText(text);
}

bool BinGuidStr_t::operator<(const BinGuidStr_t& other) const {
    // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7f even where char is signed.
    return std::memcmp(m_bytes, other.m_bytes, kSize) < 0;
}

bool BinGuidStr_t::operator==(const BinGuidStr_t& other) const {
    return std::memcmp(m_bytes, other.m_bytes, kSize) == 0;
}

bool BinGuidStr_t::operator==(const char* raw) const {
    return raw != nullptr && std::memcmp(m_bytes, raw, kSize) == 0;
}

bool BinGuidStr_t::nullguid() const {
    return std::all_of(m_bytes, m_bytes + kSize, [](char c) { return c == 0; });
}

std::string BinGuidStr_t::toString() const {
    // Room for 32 digits and a terminator, zero-filled beforehand.
    char text[kMaxHexDigits + 1] = {};
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(m_bytes), text);
    return std::string(text);
}

void BinGuidStr_t::Clear() { std::memset(m_bytes, 0, kSize); }

}  // namespace I2
