// WalRestartGuard keeps a writer from starting an index's write-ahead log again from its beginning
// while another connection of this process is copying that log into the file, and a copy from
// starting while a writer does so.
//
// SQLite before 3.51.3 has a race there (its "WAL-reset bug"): a checkpoint that reads the log's
// header just before a writer restarts the log may copy with the old header's length, record that
// length as copied, and so leave later commits in the new log uncopied when the log restarts once
// more: their pages never reach the file, which is then corrupt (pages unreadable, rows missing
// from an index). An index is exposed as soon as a checkpointer copies beside its writer, as
// WalCheckpointer does, or two connections write it in turn. The guard is a file system layer over
// SQLite's own that watches the two locks of the shared-memory index involved: the checkpoint lock,
// taken by a copy before it reads the header, and the read marks taken all together by a writer
// that restarts the log. While one connection holds either, another's request for the other
// answers busy, which SQLite takes in its stride: a writer that cannot restart the log appends to
// it, and a copy that cannot start is left for later, as when another copy runs.
//
// The same layer holds off a copy into a file that a reader reads without SQLite's locks
// (UnlockedReaders.h): while such a reader holds the file's folder, the checkpoint lock answers
// busy, and so does the file's exclusive lock, which the close of its last connection takes to copy
// the log in and remove it.
//
// It guards the connections of one process, which share the shared-memory index's mapping; another
// process writing or copying the same index at the same time is not guarded (an index is served by
// one process).
//
// Thread rules: Install may be called from any thread, any number of times; the layer's own state is
// behind one mutex, taken only for the few lock requests it watches.
#pragma once

namespace I2 {
namespace WalRestartGuard {

// Makes the guard the process's default file system layer for SQLite, over the default found.
// Only the first call acts. Returns whether the guard is installed.
bool Install();

}  // namespace WalRestartGuard
}  // namespace I2
