// WalCheckpointer copies what other connections commit to an index store's write-ahead log into
// the store's file, on a thread of its own, soon after they commit. SQLite otherwise leaves that
// copy to the writer: a commit that finds the log past its threshold stops to copy it, with a sync
// of the file, and the close of the file's last connection copies what is left, syncs the file and
// removes the log, a log as long as the writer let it grow. Copied beside the writer instead, the
// log is emptied after each commit or so and the next write transaction starts it again from its
// beginning, so it stays short, the writer seldom finds anything to copy and a close little.
//
// A copy never waits for a reader or a writer and never changes what a reader sees; a crash during
// one loses nothing (the log keeps every commit until it is copied), so the checkpointer may be
// stopped, or the process killed, at any moment.
//
// While a checkpointer copies a file's log, that file's writers (IndexStore) leave the copy to it
// and copy the log themselves only once it is past a bound: the log restarts from its beginning
// only when a write transaction begins with all of it copied, which a writer that begins its next
// transaction at once seldom finds, so a log copied beside the writer alone would grow for as long
// as the writer writes.
//
// Ownership: shares the store, whose connection is the checkpointer's thread's from Start to Stop:
// the store's owner uses it for nothing else meanwhile. Start and Stop are called by one thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "base/Mutex.h"

namespace I2 {

class IndexStore;

class WalCheckpointer {
public:
    WalCheckpointer() = default;
    ~WalCheckpointer() { Stop(); }
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Starts copying through store's connection (a checkpointer already running is stopped first).
    // Without a thread to be had nothing is copied here, and the writer copies as it would have.
    // REQUIRES: no transaction or read snapshot is open on store.
    void Start(std::shared_ptr<IndexStore> store);
    // Stops the thread, after the copy under way if any; the store's connection is its owner's again.
    void Stop();

    // Whether a checkpointer copies the log of the index in dbDir (by its path) at this moment.
    // Thread-safe.
    static bool CopiesFor(const std::string& dbDir);

    // A writer's commit that leaves the log this many frames long (a frame holds a page) copies
    // the log into the file, as SQLite's own automatic checkpoint would; while a checkpointer copies
    // the file's log, only from the second length on (64 MB of 16 KB pages). A longer log costs
    // disk room and longer lookups in the log's index, nothing else.
    static constexpr int kWriterCopiesAtFrames = 1000;
    static constexpr int kWriterCopiesBesideAtFrames = 4 * kWriterCopiesAtFrames;

private:
    void Run() EXCLUDES(m_mutex);

    std::shared_ptr<IndexStore> m_store;  // the thread's while it runs
    std::string m_copiedDir;              // the store's directory, as counted in CopiesFor
    std::thread m_thread;
    Mutex m_mutex;
    std::condition_variable m_wake;  // Stop was called
    bool m_stopping GUARDED_BY(m_mutex) = false;
};

}  // namespace I2
