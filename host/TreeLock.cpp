/*
 * Takes a non-blocking flock on a per-directory file and keeps its descriptor in m_fd, where -1
 * means nothing is held. Acquire stores the descriptor only once the lock is won; moves hand it
 * on, and Release, which the destructor also runs, closes it.
 */
#include "TreeLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/IdxUtils.h"

namespace IdxHost {

TreeLock::~TreeLock() { Release(); }

TreeLock::TreeLock(TreeLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

TreeLock& TreeLock::operator=(TreeLock&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

KeskError TreeLock::Acquire(const std::string& home, const std::string& directory) {
    // Dropped first because flock treats each open separately: this object's own earlier
    // descriptor would refuse a second lock of the same directory. A failed call therefore leaves
    // nothing held.
    Release();
    std::string guid;
    I2::Utils::GetObjectGuid(directory, false, '/', guid);
    const std::string path = home + "/agent/" + guid + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, error, "Cannot open the backup lock [%s]: %s", path.c_str(),
                                       std::strerror(error));
    }
    int status = 0;
    do {
        status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Another backup of [%s] is running", directory.c_str());
        }
        return FXErrorUtil::ErrorErrNo(IDX_HERE, error, "Cannot lock [%s]: %s", path.c_str(), std::strerror(error));
    }
    m_fd = fd;
    return KeskError();
}

void TreeLock::Release() {
    if (m_fd < 0) return;
    ::close(m_fd);  // closing the descriptor drops its lock
    m_fd = -1;
}

}  // namespace IdxHost
