// IndexStore: the idle connections kept between uses of an index file, taken by Open and
// OpenForReading and given back when the last holder lets a store go.
#include "indexdb/IndexStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "indexdb/IndexStoreInternal.h"
#include "indexdb/PageChecksums.h"
#include "indexdb/ReaderMaps.h"

namespace I2 {

// The idle connections of every index file, oldest first. A connection is taken out while a reader
// holds it, so no two readers share one. Connections are closed outside the lock: a close may
// checkpoint the write-ahead log.
class IndexStore::IdleConnections {
public:
    static IdleConnections& Instance() {
        // Never destroyed: a store let go of while the process ends still finds it.
        static IdleConnections* idle = new IdleConnections();
        return *idle;
    }

    // An idle connection kept for the role of the file now at <dbDir>/index.db, the one kept
    // last; the idle connections kept for that path whose file is no longer there are closed.
    std::unique_ptr<IndexStore> Take(const std::string& dbDir, KeptFor role) {
        FileIdentity identity;
        const bool found = IdentityOf(dbDir, identity);
        const std::string normal = NormalDir(dbDir);
        // A log beside the file now is a writer's that opened it after a connection that reads it
        // alone, which sees none of that writer's commits.
        const bool logBeside = LogBeside(dbDir);
        std::unique_ptr<IndexStore> taken;
        std::vector<std::unique_ptr<IndexStore>> stale;
        MutexLock lock(m_mutex);
        for (size_t i = m_idle.size(); i-- > 0;) {
            if (m_idle[i]->m_normalDir != normal) continue;
            const bool sameFile = found && m_idle[i]->m_identity == identity && !(m_idle[i]->m_alone && logBeside);
            // The older ones of the file stay idle, and so do those of the other role.
            if (sameFile && (taken || m_idle[i]->m_keptFor != role)) continue;
            (sameFile ? taken : stale.emplace_back()) = std::move(m_idle[i]);
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return taken;
    }

    void Keep(std::unique_ptr<IndexStore> store) {
        std::vector<std::unique_ptr<IndexStore>> closed;
        MutexLock lock(m_mutex);
        const std::string normal = store->m_normalDir;
        const KeptFor role = store->m_keptFor;
        const bool writers = role == KeptFor::kWriters;
        m_idle.push_back(std::move(store));
        // While the role and file are over their bound, the oldest of them goes; of writers', the
        // one whose last commit is the oldest, since the one let go of last may have only looked
        // beside the writer that played the logs. Then the oldest of the role while it is over its
        // bound in all.
        auto closeOver = [&](size_t bound, const std::string* file, bool byCommit) REQUIRES(m_mutex) {
            auto counted = [&](const IndexStore& idle) {
                return idle.m_keptFor == role && (file == nullptr || idle.m_normalDir == *file);
            };
            size_t count = 0;
            for (const auto& idle : m_idle) count += counted(*idle) ? 1 : 0;
            for (; count > bound; --count) {
                size_t gone = m_idle.size();
                for (size_t i = 0; i < m_idle.size(); ++i) {
                    if (!counted(*m_idle[i])) continue;
                    if (gone == m_idle.size() || (byCommit && m_idle[i]->m_commitStamp < m_idle[gone]->m_commitStamp)) {
                        gone = i;
                    }
                    if (!byCommit) break;
                }
                closed.push_back(std::move(m_idle[gone]));
                m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(gone));
            }
        };
        closeOver(writers ? kIdleWritersPerFile : kIdlePerFile, &normal, writers);
        closeOver(writers ? kIdleWritersInAll : kIdleInAll, nullptr, false);
    }

    // Closes the idle connections of the path dbDir that read their file alone.
    void CloseReadingAlone(const std::string& dbDir) {
        const std::string normal = NormalDir(dbDir);
        std::vector<std::unique_ptr<IndexStore>> closed;
        MutexLock lock(m_mutex);
        for (size_t i = m_idle.size(); i-- > 0;) {
            if (!m_idle[i]->m_alone || m_idle[i]->m_normalDir != normal) continue;
            closed.push_back(std::move(m_idle[i]));
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // Closes the idle connections kept for the path dbDir or of the file now there; every one
    // when dbDir is null.
    void Close(const std::string* dbDir) {
        FileIdentity identity;
        const bool found = dbDir != nullptr && IdentityOf(*dbDir, identity);
        const std::string normal = dbDir != nullptr ? NormalDir(*dbDir) : std::string();
        std::vector<std::unique_ptr<IndexStore>> closed;
        MutexLock lock(m_mutex);
        for (size_t i = m_idle.size(); i-- > 0;) {
            const IndexStore& idle = *m_idle[i];
            if (dbDir != nullptr && idle.m_normalDir != normal && !(found && idle.m_identity == identity)) continue;
            closed.push_back(std::move(m_idle[i]));
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        }
        lock.Unlock();
        // Readers' connections first: a reader cannot copy the log in, so the file's last
        // connection to close is a writer's where there is one, which copies it and removes it.
        for (auto& store : closed) {
            if (store->m_keptFor == KeptFor::kReaders) store.reset();
        }
    }

    // The idle connections kept for role, of the path dbDir or of every path when it is null.
    size_t Count(const std::string* dbDir, KeptFor role) {
        const std::string normal = dbDir != nullptr ? NormalDir(*dbDir) : std::string();
        MutexLock lock(m_mutex);
        size_t count = 0;
        for (const auto& idle : m_idle) {
            count += idle->m_keptFor == role && (dbDir == nullptr || idle->m_normalDir == normal) ? 1 : 0;
        }
        return count;
    }

private:
    Mutex m_mutex;
    std::vector<std::unique_ptr<IndexStore>> m_idle GUARDED_BY(m_mutex);  // oldest first
};

KeskError IndexStore::Open(const std::string& dbDir, bool create, std::shared_ptr<IndexStore>& out,
                            const Birth& birth) {
    // A writer's commits are seen by none of the connections that read the file alone: they go,
    // and with them their hold on the writer's copies.
    IdleConnections::Instance().CloseReadingAlone(dbDir);
    std::unique_ptr<IndexStore> store = IdleConnections::Instance().Take(dbDir, KeptFor::kWriters);
    if (store) {
        store->m_dbDir = dbDir;
    } else {
        KeskError err = OpenNew(dbDir, create, store, birth);
        if (err.IsError()) return err.Push(IDX_HERE);
        store->m_keptFor = KeptFor::kWriters;
        if (sqlite3_exec(store->m_db, kUnmappedReads.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return store->SqlError(IDX_HERE, "settings");
        }
    }
    out = std::shared_ptr<IndexStore>(store.release(), &LetGo);
    return KeskError();
}

namespace {

std::atomic<bool> g_mapReaders{true};
std::atomic<bool> g_unmappedReadersOpened{false};  // so that a process that never opens one never asks

// Whether the connection reads through a memory map now (SQLite's own answer).
bool MapsTheFile(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    bool mapped = false;
    if (sqlite3_prepare_v2(db, "PRAGMA mmap_size", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        mapped = sqlite3_column_int64(stmt, 0) > 0;
    }
    sqlite3_finalize(stmt);
    return mapped;
}

}  // namespace

void MapIndexReaders(bool mapped) { g_mapReaders = mapped; }

bool IndexReadersMapped() { return g_mapReaders; }

KeskError IndexStore::OpenForReading(const std::string& dbDir, std::shared_ptr<IndexStore>& out) {
    std::unique_ptr<IndexStore> store = IdleConnections::Instance().Take(dbDir, KeptFor::kReaders);
    if (store) {
        store->m_dbDir = dbDir;
    } else {
        KeskError err = OpenNewReader(dbDir, store);
        if (err.IsError()) return err.Push(IDX_HERE);
        store->m_keptFor = KeptFor::kReaders;
        if (!g_mapReaders) {
            g_unmappedReadersOpened = true;
            if (sqlite3_exec(store->m_db, kUnmappedReads.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                return store->SqlError(IDX_HERE, "settings");
            }
        }
    }
    out = std::shared_ptr<IndexStore>(store.release(), &LetGo);
    return KeskError();
}

void IndexStore::CloseIdle(const std::string& dbDir) { IdleConnections::Instance().Close(&dbDir); }

void IndexStore::CloseAllIdle() { IdleConnections::Instance().Close(nullptr); }

size_t IndexStore::IdleCount(const std::string& dbDir) {
    return IdleConnections::Instance().Count(&dbDir, KeptFor::kReaders);
}

size_t IndexStore::IdleCount() { return IdleConnections::Instance().Count(nullptr, KeptFor::kReaders); }

size_t IndexStore::IdleWriterCount(const std::string& dbDir) {
    return IdleConnections::Instance().Count(&dbDir, KeptFor::kWriters);
}

void IndexStore::LetGo(IndexStore* store) {
    std::unique_ptr<IndexStore> owned(store);
    // A reader that reads without a map is not kept: a later reader would want the map.
    if (owned->m_keptFor == KeptFor::kNever || !owned->ReadyForIdle() ||
        (owned->m_keptFor == KeptFor::kReaders && g_unmappedReadersOpened && !MapsTheFile(owned->m_db))) {
        return;
    }
    // What warms the next reader is mostly the memory map; a large page cache (a find's pages, a
    // long write-ahead log read) is given back rather than held by a connection nobody uses.
    int used = 0;
    int highest = 0;
    if (sqlite3_db_status(owned->m_db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK &&
        used > kIdleCacheBytes) {
        sqlite3_db_release_memory(owned->m_db);
    }
    IdleConnections::Instance().Keep(std::move(owned));
}

bool IndexStore::ReadyForIdle() {
    // A connection that met a damaged page is not kept: its next reader would be told of damage
    // that reader did not meet.
    if (m_db == nullptr || m_failed || PageChecksums::DamageMet(m_db) || !m_identityKnown || m_inTransaction || m_snapshot != 0 || m_onePassReads ||
        !m_holders.empty() || m_heldRowsFailure.IsError()) {
        return false;
    }
    ResetStepping();
    // A statement still stepping outside a transaction holds a read lock of its own.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(m_db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(m_db, stmt)) {
        if (sqlite3_stmt_busy(stmt) && sqlite3_reset(stmt) != SQLITE_OK) return false;
    }
    m_watchers.erase(std::remove_if(m_watchers.begin(), m_watchers.end(),
                                    [](const std::weak_ptr<RollbackWatcher>& watcher) { return watcher.expired(); }),
                     m_watchers.end());
    if (m_alone && LogBeside(m_dbDir)) return false;  // stale: a writer has opened the file since
    return sqlite3_txn_state(m_db, nullptr) == SQLITE_TXN_NONE && AtItsPath();
}

bool IndexStore::LogBeside(const std::string& dbDir) {
    struct stat status;
    return ::stat((dbDir + "/" + kFileName + "-wal").c_str(), &status) == 0;
}

KeskError IndexStore::OpenForCopying(const std::string& dbDir, std::shared_ptr<IndexStore>& out) {
    IdleConnections::Instance().CloseReadingAlone(dbDir);
    std::unique_ptr<IndexStore> store;
    KeskError err = OpenNew(dbDir, false, store);
    if (err.IsError()) return err.Push(IDX_HERE);
    out = std::shared_ptr<IndexStore>(store.release(), &LetGo);
    return KeskError();
}

bool IndexStore::AtItsPath() const {
    FileIdentity identity;
    return IdentityOf(m_dbDir, identity) && identity == m_identity;
}

}  // namespace I2
