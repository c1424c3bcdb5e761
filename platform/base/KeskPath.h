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
    // True when name, appended to a directory, names an entry of that directory itself: not empty,
    // not "." or "..", and without '/' or NUL. A name read from a request or a file is held to this
    // before a path is made of it, so that it cannot lead out of the directory it is meant for.
    static bool IsPlainName(const std::string& name);
    // path as a URI's path: every byte but '/' and the unreserved ones (letters, digits, "-._~")
    // as %XX, so that a '?', '#', '%' or space in a name stays part of that name.
    static std::string AsUriPath(const std::string& path);
};
