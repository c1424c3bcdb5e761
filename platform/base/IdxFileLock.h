// IdxFileLock holds an exclusive flock(2) on a lock file for its own scope: the part of a named
// mutex that reaches other processes. The file is made when missing and stays after the lock ends.
// A process that dies lets go of its locks with it. Not re-entrant; one object per thread.
#pragma once

#include <string>

namespace I2::Utils {

class IdxFileLock {
public:
    IdxFileLock() = default;
    ~IdxFileLock();  // unlocks when locked
    IdxFileLock(const IdxFileLock&) = delete;
    IdxFileLock& operator=(const IdxFileLock&) = delete;

    // True when the lock on path was taken within timeoutSeconds (-1: no limit; 0: one try).
    bool Lock(const std::string& path, int timeoutSeconds);
    void Unlock();
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace I2::Utils
