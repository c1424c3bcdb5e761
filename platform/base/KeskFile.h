// KeskFile: one open file (POSIX descriptor), closed by Close or by the destructor. Every
// failure carries the system's error number (2 = ENOENT: no such file). One thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/KeskError.h"

class KeskFile {
public:
    KeskFile() = default;
    ~KeskFile();
    KeskFile(const KeskFile&) = delete;
    KeskFile& operator=(const KeskFile&) = delete;

    // open(2) flags and mode: 0 reads; 0x241 (O_WRONLY|O_CREAT|O_TRUNC) writes anew.
    // 17 when this object already has a file open.
    KeskError Open(const std::string& path, int flags, int mode);
    // fopen-style modes: "r"/"rb" read, "w"/"wb" write anew (mode 0640), "a"/"ab" append,
    // "r+"/"r+b" read and write. 22 for any other mode.
    KeskError Open(const std::string& path, const char* mode);
    // Opens outside input for reading (InputLimits.h): 22 when path is not a regular file (a FIFO
    // is refused without waiting for a writer), 27 when it holds more than maxBytes; nothing is
    // left open then.
    KeskError OpenInput(const std::string& path, uint64_t maxBytes);
    KeskError Close();
    // Gives the open descriptor to the caller, who closes it from now on; -1 when none is open.
    int ReleaseDescriptor();
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& GetPath() const { return m_path; }

    // Reads up to length bytes; bytesRead 0 at the end of the file. REQUIRES: open.
    KeskError Read(void* buffer, size_t length, size_t& bytesRead);
    // Reads exactly length bytes; 61 when the file ends first. REQUIRES: open.
    KeskError ReadFully(void* buffer, size_t length);
    // Writes all length bytes. REQUIRES: open.
    KeskError Write(const void* buffer, size_t length);
    KeskError Write(const std::string& text) { return Write(text.data(), text.size()); }
    // Moves to offset from the start (SEEK_SET), the current position or the end.
    KeskError Seek(int64_t offset, int whence = SEEK_SET);
    // Flushes the file's data to the disk.
    KeskError Sync();
    KeskError Stat(struct stat& info) const;
    KeskError GetSize(uint64_t& size) const;

    static KeskError Stat(const std::string& path, struct stat& info);
    static KeskError Delete(const std::string& path);

private:
    KeskError NotOpen(const FXCodeLocation& location) const;

    int m_fd = -1;
    std::string m_path;
};
