/*
 * Creates, empties, removes, flushes and lists directories on top of std::filesystem and POSIX
 * calls. The methods share no state; each takes a path and turns the system's failure into a
 * KeskError carrying that number. Sync is the exception: it reports nothing.
 */
#include "base/KeskDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

KeskError KeskDirectory::Create(const std::string& path, bool recursive) {
    if (path.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    if (!recursive) {
        // 0750 is narrowed further by the umask; the recursive branch takes the library's default
        // permissions instead.
        if (::mkdir(path.c_str(), 0750) != 0) {
            return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to create directory [%s]", path.c_str());
        }
        return KeskError();
    }
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, error.value(), "Unable to create directory [%s]", path.c_str());
    }
    // Follows symbolic links, so a link to a directory is accepted as an existing directory.
    if (!fs::is_directory(path, error)) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, ENOTDIR, "Unable to create directory [%s]", path.c_str());
    }
    return KeskError();
}

KeskError KeskDirectory::Remove(const std::string& path, bool recursive, bool onlyContents) {
    std::error_code error;
    // Looks at path itself without following a link: a symbolic link to a directory ends in
    // ENOTDIR below, and its target keeps its contents.
    fs::file_status status = fs::symlink_status(path, error);
    if (path.empty() || !fs::exists(status)) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, ENOENT, "Unable to remove directory [%s]", path.c_str());
    }
    if (!fs::is_directory(status)) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, ENOTDIR, "Unable to remove directory [%s]", path.c_str());
    }
    if (onlyContents) {
        // If the listing cannot be opened, the body does not run and error still holds the reason
        // for the check below. A failed removal stops the loop; entries removed before it stay
        // removed.
        for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
            if (recursive) {
                fs::remove_all(entry.path(), error);
            } else {
                fs::remove(entry.path(), error);
            }
            if (error) break;
        }
    } else if (recursive) {
        fs::remove_all(path, error);
    } else {
        fs::remove(path, error);
    }
    if (error) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, error.value(), "Unable to remove directory [%s]", path.c_str());
    }
    return KeskError();
}

void KeskDirectory::Sync(const std::string& path) {
    // An empty path means the current directory, which is the parent of a bare file name.
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

KeskError KeskDirectory::SortedNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) {
        // Saved first, because building the error's strings may change errno.
        const int number = errno;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, number, "Failed to open folder [%s]", path.c_str());
    }
    while (struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return KeskError();
}
