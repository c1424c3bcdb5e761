/*
 * Formats printf-style text, trims it, and converts between UTF-8 and wide characters. Format
 * hands its arguments to FormatV, and both rest on AppendFormatV, which does the formatting and
 * adds to a string the caller already has. The two converters work one character at a time and
 * keep no state between calls.
 */
#include "base/FXString.h"

#include <cstdint>
#include <cstdio>

std::string FXString::FormatV(const char* format, va_list args) {
    std::string text;
    AppendFormatV(text, format, args);
    return text;
}

void FXString::AppendFormatV(std::string& out, const char* format, va_list args) {
    if (format == nullptr) return;
    // Most texts (log lines) fit a buffer on the stack: formatted once, not measured first.
    char buffer[512];
    // vsnprintf uses up the list it is given, and a long text needs a second pass over args, so
    // the first pass runs on a copy.
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    // A format error (negative) and an empty text (0) both leave out as it was.
    if (needed <= 0) return;
    if (static_cast<size_t>(needed) < sizeof(buffer)) {
        out.append(buffer, static_cast<size_t>(needed));
        return;
    }
    // The text and its terminator did not fit, so needed is 512 or more. The string grows by one
    // extra byte for the terminator vsnprintf writes, then drops it: 600 characters after 10
    // resize to 611, then to 610.
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(needed) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(needed) + 1, format, args);
    out.resize(at + static_cast<size_t>(needed));
}

std::string FXString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

std::string FXString::TrimLeft(const std::string& text, const char* chars) {
    // A null chars trims nothing, since no character is in the empty set.
    size_t first = text.find_first_not_of(chars != nullptr ? chars : "");
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string FXString::Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::wstring FXString::ToWstring(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 starts two bytes, 0xE2
        // three. A stray continuation byte such as 0x80 gives 0 and is handled as invalid.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= text.size();
        uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Only this one byte is used up, so the next is tried as a start of its own: 0xC3 0x41
            // gives U+00C3 and then 'A'. FromWstring writes such a character as proper UTF-8, so
            // the original bytes do not come back.
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return out;
}

std::string FXString::FromWstring(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wide : text) {
        const uint32_t code = static_cast<uint32_t>(wide);
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            // Four, six and six bits: 0x20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}
