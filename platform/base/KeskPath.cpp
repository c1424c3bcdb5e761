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
