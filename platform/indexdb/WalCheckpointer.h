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
// Ownership: shares the store, whose connection is the checkpointer's thread's from Start to Stop:
// the store's owner uses it for nothing else meanwhile. Start and Stop are called by one thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

private:
    void Run();

    std::shared_ptr<IndexStore> m_store;  // the thread's while it runs
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // Stop was called
    bool m_stopping = false;         // guarded by m_mutex
};

}  // namespace I2
