// PageChecksums gives every page of an index file a checksum of its own, kept in the page's last
// eight bytes (SQLite's reserved bytes, which it leaves to such layers), and checks it on each read:
// a byte changed on the disk is answered as a damaged index (SQLITE_IOERR_DATA), never as data. It
// is a file system layer over SQLite's default one: it seals each page as SQLite writes it, into the
// database file or into the write-ahead log (whose frame checksums it then computes again over the
// sealed page, so that a log read back after a crash still holds together), and checks each page as
// SQLite reads it, from the file, from its memory map or from the log. Each failed check is logged
// with the file and the page.
//
// Only files whose header reserves exactly kReserveBytes bytes per page carry checksums: a file is
// given them when it is made (SetForNewFile, before its first table), and a file made before this
// layer (no reserved bytes) is read and written as before, without checks, until it is rewritten.
//
// A page read through the memory map is checked the first time a connection meets it, and then
// trusted by that connection until any index file of the process is written again (the file changes
// only through the writes of this process's connections), as SQLite's own page cache trusts a page
// it holds: a connection walking a tree meets its upper pages at every step, and checking them
// each time would cost more than the step. A page read into the page cache is checked then.
//
// Not covered: a write-ahead log left by a crash is read back by SQLite's recovery, whose own frame
// checksums end the log at its first damaged frame (as they end it at a torn write): frames after a
// damaged one are dropped, not reported. And a connection that cannot write the log's shared-memory
// index (a read-only directory) checks the log's frame checksums against SQLite's own running values,
// which the sealing leaves behind: such a connection refuses the log.
//
// Thread rules: Install may be called from any thread, any number of times. A file is used by one
// connection, one thread at a time, as SQLite uses it; the count of writes is shared and atomic.
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;

namespace I2 {
namespace PageChecksums {

// The bytes each page of a checked file reserves for its checksum.
constexpr int kReserveBytes = 8;

// Makes the layer the process's default file system layer for SQLite, over the default found then.
// Only the first call acts. Returns whether the layer is installed.
bool Install();

// Makes the file of db, still empty, reserve room for the checksums, when the layer is installed.
// REQUIRES: nothing has been written to the file yet (its page size is not fixed). Returns an
// SQLite result code.
int SetForNewFile(sqlite3* db);

// Whether a page or log frame of db's main file failed its check on this connection since it was
// opened: a read whose failure its caller passed over (a count taken as 0, a walk that ended
// early) still leaves the damage known to the connection.
bool DamageMet(sqlite3* db);

// The checksum of a page's bytes other than its last kReserveBytes. REQUIRES: pageBytes is a page
// size (a power of two from 512).
uint64_t Compute(const unsigned char* page, size_t pageBytes);

}  // namespace PageChecksums
}  // namespace I2
