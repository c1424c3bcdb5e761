// UnlockedReaders lets a reader read an index file that no connection has open without taking
// SQLite's locks or making its write-ahead log and shared-memory files, and keeps the file's pages
// still under it until it is done.
//
// A file in WAL mode is read through its log and its shared-memory index, which SQLite makes beside
// the file when they are missing: a reader would write to the index's folder (and cannot, on a
// read-only file system). When no log lies beside the file, no connection has it open, so a reader
// may read the file alone, as SQLite's "immutable" files are read. Should a writer open the file
// meanwhile, its commits go to a new log, which the reader does not see, as it would not see
// commits made after its snapshot began; but its copies of that log into the file would change
// pages under the reader. So the reader holds a shared lock on the index's folder (flock, which
// neither SQLite's own locks nor the closing of other descriptors touch) while it reads, and the
// file system layer under every connection (WalRestartGuard) answers busy to a copy into a file
// whose folder such a reader holds: the copy waits for a later commit, as when a reader's snapshot
// holds it back, and the writer goes on appending to its log.
//
// Thread rules: every function may be called from any thread; a Hold belongs to its reader.
#pragma once

#include <string>

namespace I2 {
namespace UnlockedReaders {

// A reader's shared lock on an index's folder, let go of when the Hold ends.
class Hold {
public:
    Hold() = default;
    ~Hold();
    Hold(Hold&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Takes the lock of dbDir, waiting out a writer's look at it; false when the folder cannot be
    // opened or locked (errno says why).
    bool Take(const std::string& dbDir);
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Whether a reader holds dbDir's lock now. False when the folder cannot be opened.
bool Present(const std::string& dbDir);

}  // namespace UnlockedReaders
}  // namespace I2
