#include "indexdb/UnlockedReaders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace I2 {
namespace UnlockedReaders {

namespace {

int OpenFolder(const std::string& dbDir) {
    return ::open(dbDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Hold::~Hold() {
    if (m_fd >= 0) ::close(m_fd);  // the lock goes with its descriptor
}

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

bool Hold::Take(const std::string& dbDir) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = OpenFolder(dbDir);
    if (m_fd < 0) return false;
    int rc = 0;
    do {
        rc = ::flock(m_fd, LOCK_SH);  // a writer holds it for a look only
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    errno = error;
    return false;
}

bool Present(const std::string& dbDir) {
    const int fd = OpenFolder(dbDir);
    if (fd < 0) return false;
    // A folder that cannot be locked at all (a file system without locks) has no such reader: its
    // copies are never held off.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Closing lets go of the exclusive lock taken for the look.
    ::close(fd);
    return held;
}

}  // namespace UnlockedReaders
}  // namespace I2
