#include "base/KeskPath.h"

#include <sys/stat.h>

std::string KeskPath::Append(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (name.empty()) return base;
    bool baseEnds = base.back() == '/';
    bool nameStarts = name.front() == '/';
    if (baseEnds && nameStarts) return base + name.substr(1);
    if (baseEnds || nameStarts) return base + name;
    return base + "/" + name;
}

bool KeskPath::Exists(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool KeskPath::IsDirectory(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool KeskPath::IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string KeskPath::AsUriPath(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string uri;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '~';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xf];
        }
    }
    return uri;
}
