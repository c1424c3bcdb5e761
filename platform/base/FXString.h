// FXString: printf-style text formatting and small text helpers. Stateless, thread-safe.
#pragma once

#include <cstdarg>
#include <string>

class FXString {
public:
    // The printf-formatted text; empty for a null format or a format error.
    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
    // Appends the text FormatV makes to out.
    static void AppendFormatV(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // text without its leading and trailing white space.
    static std::string Trim(const std::string& text);
    // text without its leading characters that are in chars (white space by default).
    static std::string TrimLeft(const std::string& text, const char* chars = " \t\r\n");

    // UTF-8 text as wide characters and back. A byte that starts no valid UTF-8 sequence stands
    // for the character of its own value.
    static std::wstring ToWstring(const std::string& text);
    static std::string FromWstring(const std::wstring& text);
};
