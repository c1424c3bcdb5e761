// KeskString: text built from a positional pattern: "{1}" stands for the first argument, "{2}"
// for the second, and so on; a number may be used more than once or not at all. A brace pair
// that names no argument stays as it is. Arguments are texts, characters and numbers
// (decimal). Stateless, thread-safe.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

class KeskString {
public:
    template <typename... Args>
    static std::string Format(const std::string& pattern, const Args&... args) {
        std::vector<std::string> texts;
        texts.reserve(sizeof...(args));
        (texts.push_back(ToText(args)), ...);
        return FormatList(pattern, texts);
    }

    static std::string FormatList(const std::string& pattern, const std::vector<std::string>& arguments);

private:
    static std::string ToText(const std::string& text) { return text; }
    static std::string ToText(const char* text) { return text != nullptr ? text : ""; }
    static std::string ToText(char c) { return std::string(1, c); }
    static std::string ToText(bool value) { return value ? "1" : "0"; }
    template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
    static std::string ToText(T value) {
        return std::to_string(value);
    }
};
