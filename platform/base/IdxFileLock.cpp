/*
 * Takes an exclusive flock by trying without blocking and sleeping between tries until the
 * deadline. The open descriptor is the whole state: m_fd is set only once the lock is held.
 */
#include "base/IdxFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/Clock.h"

namespace I2::Utils {

namespace {

constexpr int kPollMs = 10;

}  // namespace

IdxFileLock::~IdxFileLock() { Unlock(); }

bool IdxFileLock::Lock(const std::string& path, int timeoutSeconds) {
    // A held lock answers true whatever path is passed.
    if (m_fd >= 0) return true;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const int64_t deadline = Clock::SteadyMs() + static_cast<int64_t>(timeoutSeconds) * 1000;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        // Tested after a try, so a time-out of 0 still makes one.
        if (timeoutSeconds >= 0 && Clock::SteadyMs() >= deadline) break;
        Clock::SleepMs(kPollMs);
    }
    ::close(fd);
    return false;
}

void IdxFileLock::Unlock() {
    if (m_fd < 0) return;
    (void)::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace I2::Utils
