#include "base/KeskString.h"

std::string KeskString::FormatList(const std::string& pattern, const std::vector<std::string>& arguments) {
    std::string out;
    out.reserve(pattern.size());
    size_t at = 0;
    while (at < pattern.size()) {
        size_t open = pattern.find('{', at);
        if (open == std::string::npos) break;
        size_t close = pattern.find('}', open + 1);
        if (close == std::string::npos) break;
        std::string digits = pattern.substr(open + 1, close - open - 1);
        bool isNumber = !digits.empty() && digits.size() < 6 && digits.find_first_not_of("0123456789") == std::string::npos;
        size_t index = isNumber ? static_cast<size_t>(std::stoul(digits)) : 0;
        out.append(pattern, at, open - at);
        if (index >= 1 && index <= arguments.size()) {
            out += arguments[index - 1];
            at = close + 1;
        } else {
            out += '{';  // not a placeholder: keep the brace and look on after it
            at = open + 1;
        }
    }
    out.append(pattern, at, std::string::npos);
    return out;
}
