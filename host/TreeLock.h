// TreeLock keeps two backups of one directory from running at once: an exclusive lock on a file of
// the index home ("<home>/agent/<guid>.lock", the guid made from the directory's path), held from
// the job's numbering until its end. The lock belongs to the open file, so a killed process
// releases it; the lock file itself stays and is reused.
//
// Ownership: the lock owns its file descriptor; movable, not copyable. One thread at a time.
#pragma once

#include <string>

#include "base/KeskError.h"

namespace IdxHost {

class TreeLock {
public:
    TreeLock() = default;
    ~TreeLock();
    TreeLock(TreeLock&& other) noexcept;
    TreeLock& operator=(TreeLock&& other) noexcept;
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

    // Takes the lock of directory (an absolute path) under home without waiting. 1001 "Another
    // backup of [%s] is running" while another holder has it.
    KeskError Acquire(const std::string& home, const std::string& directory);
    bool IsHeld() const { return m_fd >= 0; }
    void Release();

private:
    int m_fd = -1;
};

}  // namespace IdxHost
