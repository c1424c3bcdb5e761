/*
 * Wraps one POSIX file descriptor, together with the path it was opened from for use in error
 * texts. An Open or OpenInput must succeed before reading, writing, seeking or syncing; without an
 * open file these return error 9. The object owns the descriptor until Close, the destructor or
 * ReleaseDescriptor ends that. Failed system calls become KeskErrors with the system's number,
 * while interrupted reads and writes are retried.
 */
#include "base/KeskFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The open(2) flags of an fopen-style mode, or -1.
int FlagsOfMode(const char* mode) {
    if (mode == nullptr) return -1;
    std::string m(mode);
    // The binary mark means nothing to open(2), so "rb+" and "r+b" both become "r+". Modes not
    // listed below, such as "w+", give -1.
    m.erase(std::remove(m.begin(), m.end(), 'b'), m.end());
    if (m == "r") return O_RDONLY;
    if (m == "w") return O_WRONLY | O_CREAT | O_TRUNC;
    if (m == "a") return O_WRONLY | O_CREAT | O_APPEND;
    if (m == "r+") return O_RDWR;
    return -1;
}

}  // namespace

KeskFile::~KeskFile() {
    if (IsOpen()) Close();  // a close failure on clean-up has no one to report to
}

// The location is passed in so that the error names the method that was called, not this helper.
// After a Close the text still names the last file, since m_path is kept.
KeskError KeskFile::NotOpen(const FXCodeLocation& location) const {
    return FXErrorUtil::ErrorErrNo(location, 9, "File [%s] is not open", m_path.c_str());
}

KeskError KeskFile::Open(const std::string& path, int flags, int mode) {
    // Refused, because overwriting m_fd would leak the descriptor already held.
    if (IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "File [%s] is already open", m_path.c_str());
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to open file [%s]", path.c_str());
    // Set only after open succeeded, so a failed attempt leaves the object as it was.
    m_fd = fd;
    m_path = path;
    return KeskError();
}

KeskError KeskFile::Open(const std::string& path, const char* mode) {
    int flags = FlagsOfMode(mode);
    if (flags < 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid open mode [%s] for file [%s]", mode ? mode : "",
                                       path.c_str());
    }
    // 0640 matters only for modes that create the file, and the umask narrows it. Push leaves a
    // success untouched.
    return FXErrorUtil::Push(Open(path, flags, 0640), IDX_HERE);
}

KeskError KeskFile::OpenInput(const std::string& path, uint64_t maxBytes) {
    // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
    KeskError err = Open(path, O_RDONLY | O_NONBLOCK, 0);
    if (err.IsError()) return err.Push(IDX_HERE);
    struct stat info {};
    // Asks the open descriptor, not the path, so the checks hold for the very file that will be
    // read even if the path is replaced meanwhile. Each check runs only while err is a success;
    // the last one also restores blocking reads. A file of exactly maxBytes passes.
    err = Stat(info);
    if (err.IsSuccess() && !S_ISREG(info.st_mode)) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] is not a regular file", path.c_str());
    } else if (err.IsSuccess() && static_cast<uint64_t>(info.st_size) > maxBytes) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 27, "[%s] holds [%llu] bytes, more than the [%llu] allowed", path.c_str(),
                                      static_cast<unsigned long long>(info.st_size),
                                      static_cast<unsigned long long>(maxBytes));
    } else if (err.IsSuccess() && ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        err = FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to set up reading of [%s]", path.c_str());
    }
    if (err.IsError()) {
        (void)Close();  // nothing was read; the refusal is the error to report
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Hands the descriptor to the caller, who must close it; the destructor no longer will. Gives -1
// when none is held.
int KeskFile::ReleaseDescriptor() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

KeskError KeskFile::Close() {
    if (!IsOpen()) return KeskError();
    int result = ::close(m_fd);
    // Forgotten even when close failed: Linux has freed the number by then, and a second close
    // could hit a file opened since by another thread.
    m_fd = -1;
    if (result != 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to close file [%s]", m_path.c_str());
    return KeskError();
}

// Makes one successful read at most, so bytesRead may be less than length; 0 for a non-zero length
// means end of file.
KeskError KeskFile::Read(void* buffer, size_t length, size_t& bytesRead) {
    bytesRead = 0;
    if (!IsOpen()) return NotOpen(IDX_HERE);
    ssize_t result;
    do {
        result = ::read(m_fd, buffer, length);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to read file [%s]", m_path.c_str());
    bytesRead = static_cast<size_t>(result);
    return KeskError();
}

KeskError KeskFile::ReadFully(void* buffer, size_t length) {
    char* out = static_cast<char*>(buffer);
    while (length > 0) {
        size_t got = 0;
        KeskError err = Read(out, length, got);
        if (err.IsError()) return err.Push(IDX_HERE);
        // With 10 bytes wanted and 6 left, the first Read gives 6 and the second 0, which ends
        // here; those 6 bytes are already in buffer and the file position has moved past them.
        if (got == 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 61, "Unexpected end of file [%s]", m_path.c_str());
        out += got;
        length -= got;
    }
    return KeskError();
}

KeskError KeskFile::Write(const void* buffer, size_t length) {
    if (!IsOpen()) return NotOpen(IDX_HERE);
    const char* in = static_cast<const char*>(buffer);
    // write may take only part of the data: of 100 bytes, 60 taken leaves 40 for the next round.
    // An error after that leaves the first 60 in the file.
    while (length > 0) {
        ssize_t result = ::write(m_fd, in, length);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to write file [%s]", m_path.c_str());
        in += result;
        length -= static_cast<size_t>(result);
    }
    return KeskError();
}

KeskError KeskFile::Seek(int64_t offset, int whence) {
    if (!IsOpen()) return NotOpen(IDX_HERE);
    if (::lseek(m_fd, static_cast<off_t>(offset), whence) < 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to seek to [%lld] in file [%s]",
                                        static_cast<long long>(offset), m_path.c_str());
    }
    return KeskError();
}

// Flushes the file itself; the entry of a newly created or renamed file needs KeskDirectory::Sync
// on its folder as well.
KeskError KeskFile::Sync() {
    if (!IsOpen()) return NotOpen(IDX_HERE);
    if (::fsync(m_fd) != 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to sync file [%s]", m_path.c_str());
    return KeskError();
}

KeskError KeskFile::Stat(struct stat& info) const {
    if (!IsOpen()) return NotOpen(IDX_HERE);
    if (::fstat(m_fd, &info) != 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to stat [%s]", m_path.c_str());
    return KeskError();
}

KeskError KeskFile::GetSize(uint64_t& size) const {
    struct stat info;
    KeskError err = Stat(info);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Reached only on success, so a failure leaves the caller's size unchanged.
    size = static_cast<uint64_t>(info.st_size);
    return KeskError();
}

// Works without an open file and follows symbolic links, so info describes the target.
KeskError KeskFile::Stat(const std::string& path, struct stat& info) {
    if (::stat(path.c_str(), &info) != 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to stat [%s]", path.c_str());
    return KeskError();
}

KeskError KeskFile::Delete(const std::string& path) {
    // Removes the name only: a symbolic link goes while its target stays, and a descriptor still
    // open on the file keeps its data readable.
    if (::unlink(path.c_str()) != 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Unable to delete file [%s]", path.c_str());
    }
    return KeskError();
}
