/*
 * Turns "name=value;..." text into a sorted map and back. Parsing is lenient: it keeps the good
 * pairs and remembers in m_valid that a bad piece was met. setOption is strict and refuses
 * characters that would split differently when toString's text is parsed again. Numbers are stored
 * as text and converted only when asked for.
 */
#include "base/CExtendedOptions.h"

#include "base/FXString.h"

#include <cerrno>
#include <cstdlib>

CExtendedOptions::CExtendedOptions(const std::string& text) {
    parse(text);  // a malformed piece shows through isValid()
}

KeskError CExtendedOptions::parse(const std::string& text) {
    m_options.clear();
    m_valid = true;
    size_t at = 0;
    // With "a = 1;;b", the first piece stores a as "1", the empty piece is skipped without harm,
    // and "b" has no '=', so the result is error 22 with a kept. The last piece sets at to size +
    // 1, which ends the loop.
    while (at <= text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string piece = FXString::Trim(text.substr(at, end - at));
        at = end + 1;
        if (piece.empty()) continue;
        size_t equals = piece.find('=');
        std::string name = equals == std::string::npos ? std::string() : FXString::Trim(piece.substr(0, equals));
        if (name.empty()) {
            m_valid = false;
            continue;
        }
        // Only the first '=' splits, so "a=b=c" gives a the value "b=c". A non-empty name implies
        // that equals was found.
        m_options[name] = FXString::Trim(piece.substr(equals + 1));
    }
    if (!m_valid) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed extended options [%s]", text.c_str());
    return KeskError();
}

bool CExtendedOptions::getOption(const std::string& name, std::string& value) const {
    auto found = m_options.find(name);
    if (found == m_options.end()) return false;
    value = found->second;
    return true;
}

uint32_t CExtendedOptions::getOptionAsUInt(const std::string& name) const {
    std::string text;
    // Signs are refused up front because strtoull would accept "-1" and wrap it to a huge number.
    if (!getOption(name, text) || text.empty() || text[0] == '-' || text[0] == '+') return 0;
    // The base is chosen here, not left to strtoull, so that "010" reads as 10 and not as octal 8.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno only on failure, so an older error would otherwise be taken for an
    // overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // "12MB" stops before the end and 4294967296 exceeds 32 bits; both give 0.
    if (errno != 0 || *end != '\0' || value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value);
}

void CExtendedOptions::setOption(const std::string& name, uint32_t value) {
    setOption(name, std::to_string(value));  // a bad name is the only failure; it shows as no option
}

KeskError CExtendedOptions::setOption(const std::string& name, const std::string& value) {
    std::string trimmedName = FXString::Trim(name);
    // A '=' is allowed in value but not in name, since parsing splits at the first one.
    if (trimmedName.empty() || trimmedName.find_first_of("=;") != std::string::npos ||
        value.find(';') != std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid extended option [%s=%s]", name.c_str(), value.c_str());
    }
    m_options[trimmedName] = FXString::Trim(value);
    return KeskError();
}

std::string CExtendedOptions::toString() const {
    std::string text;
    for (const auto& option : m_options) {
        if (!text.empty()) text += ';';
        text += option.first + "=" + option.second;
    }
    return text;
}
