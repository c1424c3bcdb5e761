/*
 * Wraps mkdir, unlink and a recursive removal so that a failure comes back as a KeskError.
 */
#include "transfer/FXFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/IdxFileUtils.h"

KeskError FXFile::CreateFolder(const std::string& path, const void* /*security*/) {
    if (::mkdir(path.c_str(), 0755) != 0) {
        // errno is saved first, since building the error text could overwrite it.
        const int number = errno;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, number, "Failed to create folder [%s]", path.c_str());
    }
    return KeskError();
}

KeskError FXFile::RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        const int number = errno;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, number, "Failed to remove file [%s]", path.c_str());
    }
    return KeskError();
}

// The options value is not read: kRemoveFolderAndContent and 0 give the same removal.
KeskError FXFile::RemoveFolder(const std::string& path, unsigned /*options*/) {
    KeskError err = I2::Utils::safeRmDir(path, true, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}
