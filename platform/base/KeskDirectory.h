// KeskDirectory: making and removing directories. Failures carry the system's error number.
// Stateless, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/KeskError.h"

class KeskDirectory {
public:
    // Makes path; recursive also makes its missing parents and accepts a directory that
    // exists. Not recursive: 17 when path exists.
    static KeskError Create(const std::string& path, bool recursive);
    // Removes path (recursive: with everything below it; otherwise it must be empty).
    // onlyContents keeps path itself and empties it. 2 when path does not exist.
    static KeskError Remove(const std::string& path, bool recursive, bool onlyContents);
    // Flushes path's own entries to the disk, so that a rename or link made in it lasts. A
    // directory that cannot be opened or synced still holds its entries: nothing more is done.
    static void Sync(const std::string& path);
    // The names of path's entries, "." and ".." left out, in byte order, so that a walk visits
    // them in an order that does not depend on the file system. The folder's error when it
    // cannot be opened (names then empty).
    static KeskError SortedNames(const std::string& path, std::vector<std::string>& names);
};
