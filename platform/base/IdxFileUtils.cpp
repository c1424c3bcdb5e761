/*
 * Removes, renames and measures files and directories, turning each failure into a KeskError that
 * carries the system's number and the path. The removers treat an absent target as done, while
 * safeRename reports it.
 */
#include "base/IdxFileUtils.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/KeskDirectory.h"

namespace fs = std::filesystem;

namespace I2::Utils {

namespace {

bool IsAbsent(const std::string& path) {
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present.
    return !fs::exists(fs::symlink_status(path, error));
}

}  // namespace

KeskError safeRmDir(const std::string& path, bool recursive, bool onlyContents) {
    if (IsAbsent(path)) return KeskError();
    return FXErrorUtil::Push(KeskDirectory::Remove(path, recursive, onlyContents), IDX_HERE);
}

KeskError safeRemove(const std::string& path) {
    if (std::remove(path.c_str()) == 0 || errno == ENOENT) return KeskError();
    return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to remove [%s]", path.c_str());
}

KeskError safeRename(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return KeskError();
    return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to rename [%s] to [%s]", from.c_str(), to.c_str());
}

KeskError GetDirectorySize(const std::string& path, uint64_t& size) {
    size = 0;
    std::error_code error;
    if (!fs::is_directory(path, error)) {
        // For a path that exists but is no directory error can be clear, so ENOENT stands in and
        // the failure never carries 0.
        return FXErrorUtil::ErrorSystem(IDX_HERE, error ? error.value() : ENOENT, "Unable to size directory [%s]",
                                        path.c_str());
    }
    uint64_t total = 0;
    // increment reports through error, where a range-based for would throw.
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (it->is_regular_file(entryError)) total += it->file_size(entryError);
    }
    if (error) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, error.value(), "Unable to size directory [%s]", path.c_str());
    }
    // Set only after a complete walk; a failed one leaves 0.
    size = total;
    return KeskError();
}

}  // namespace I2::Utils
