// KeskPath: joining and probing file-system paths ('/' separated). Stateless, thread-safe.
#pragma once

#include <string>

class KeskPath {
public:
    // base + "/" + name, with exactly one '/' between them; either side may be empty.
    static std::string Append(const std::string& base, const std::string& name);
    // True when something (file, directory, ...) exists at path.
    static bool Exists(const std::string& path);
    static bool IsDirectory(const std::string& path);
};
