#include "indexdb/WalCheckpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// How often the log is looked at: a look that finds nothing new costs a few locks of the shared
// memory index, and a log's commit comes every several tens of milliseconds while a job plays.
constexpr std::chrono::milliseconds kLookEvery{10};

// The checkpointers running, by their file's directory in one form (a file may have several).
Mutex copiedMutex;
std::unordered_map<std::string, int>& CopiedDirs() REQUIRES(copiedMutex) {
    static auto* dirs = new std::unordered_map<std::string, int>();  // never destroyed: Stop may run at exit
    return *dirs;
}

}  // namespace

bool WalCheckpointer::CopiesFor(const std::string& dbDir) {
    const std::string dir = IndexStore::NormalDir(dbDir);
    MutexLock lock(copiedMutex);
    return CopiedDirs().count(dir) != 0;
}

void WalCheckpointer::Start(std::shared_ptr<IndexStore> store) {
    Stop();
    if (!store) return;
    m_store = std::move(store);
    {
        // No checkpointer thread runs yet; taken all the same, so that m_stopping has one rule.
        MutexLock lock(m_mutex);
        m_stopping = false;
    }
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        m_store.reset();
        return;
    }
    m_copiedDir = IndexStore::NormalDir(m_store->GetDbDir());
    MutexLock lock(copiedMutex);
    ++CopiedDirs()[m_copiedDir];
}

void WalCheckpointer::Stop() {
    if (!m_thread.joinable()) return;
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    m_store.reset();
    MutexLock lock(copiedMutex);
    auto counted = CopiedDirs().find(m_copiedDir);
    if (counted != CopiedDirs().end() && --counted->second == 0) CopiedDirs().erase(counted);
}

void WalCheckpointer::Run() {
    MutexLock lock(m_mutex);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + kLookEvery;
        while (!m_stopping && lock.WaitUntil(m_wake, deadline) != std::cv_status::timeout) {
        }
        if (m_stopping) return;
        lock.Unlock();
        // Passive: copies what no reader still needs, waits for nobody, and answers busy while
        // another connection copies (the writer past its threshold). A failed copy leaves the log
        // as it was, for the next look or the writer: nothing is lost by dropping its result.
        (void)sqlite3_wal_checkpoint_v2(m_store->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.Lock();
    }
}

}  // namespace I2
