#include "transfer/UrlCredentials.h"

namespace {

// Where the user information of url lies: between its "://" and the last '@' before the first '/',
// '?' or '#' after it. False when it carries none.
bool FindUserInfo(const std::string& url, size_t& start, size_t& end) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    start = scheme + 3;
    size_t authorityEnd = url.find_first_of("/?#", start);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < start) return false;
    end = at;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

}  // namespace

UrlCredentials SplitUrlCredentials(const std::string& url) {
    UrlCredentials split;
    split.url = url;
    size_t start = 0;
    size_t end = 0;
    if (!FindUserInfo(url, start, end)) return split;
    const std::string userInfo = url.substr(start, end - start);
    const size_t colon = userInfo.find(':');
    split.user = Decoded(userInfo.substr(0, colon));
    split.hasUser = true;
    if (colon != std::string::npos) {
        split.password = Decoded(userInfo.substr(colon + 1));
        split.hasPassword = true;
    }
    split.url = url.substr(0, start) + url.substr(end + 1);
    return split;
}

std::string UrlWithoutPassword(const std::string& url) {
    size_t start = 0;
    size_t end = 0;
    if (!FindUserInfo(url, start, end)) return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > end) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(end);
}
