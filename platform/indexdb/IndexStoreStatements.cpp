// IndexStore: statements (prepared, cached, given back), read snapshots, the watchers of
// rollbacks, the rows held back by tables, and the errors SQLite answers.
#include "indexdb/IndexStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "indexdb/DamagedIndex.h"
#include "indexdb/IndexStoreInternal.h"
#include "indexdb/ReaderMaps.h"
#include "indexdb/PageChecksums.h"

namespace I2 {

KeskError DamagedIndexError(const FXCodeLocation& where, const std::string& dbDir, const std::string& detail) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Index store of [%s] is damaged: %s", dbDir.c_str(), detail.c_str());
}

// A failure that means the file is damaged answers the damaged-index error.
KeskError IndexStore::FailureError(const FXCodeLocation& where, const char* what,
                                   const std::string& message) const {
    m_failed = true;
    const bool damage = m_db != nullptr && MeansDamage(sqlite3_extended_errcode(m_db));
    KeskError err = damage ? DamagedIndexError(where, m_dbDir, std::string(what) + " failed [" + message + "]")
                           : FXErrorUtil::ErrorErrNo(where, 1001, "Index store %s failed [%s] in [%s]", what,
                                                     message.c_str(), m_dbDir.c_str());
    if (damage && m_damage.IsSuccess()) m_damage = err;
    return err;
}

KeskError IndexStore::SqlError(const FXCodeLocation& where, const char* what) const {
    KeskError err = FailureError(where, what, m_db != nullptr ? sqlite3_errmsg(m_db) : "no connection");
    if (m_inTransaction && m_db != nullptr && sqlite3_get_autocommit(m_db)) {
        // SQLite undid the whole transaction as the statement failed (a full disk, a failed write):
        // whatever the caller writes next would commit on its own, one statement at a time, the
        // played record with it. A transaction takes its place at once, to be rolled back by the
        // commit that this failure now refuses.
        if (m_transactionLost.IsSuccess()) m_transactionLost = err;
        (void)sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    return err;
}

KeskError IndexStore::DamageMet() const {
    if (m_damage.IsError()) return m_damage;
    if (PageChecksums::DamageMet(m_db)) return DamagedIndexError(IDX_HERE, m_dbDir, "a page fails its checksum");
    return KeskError();
}

void IndexStore::ResetStepping() {
    for (sqlite3_stmt* stmt : m_live) sqlite3_reset(stmt);
    m_live.clear();
    ++m_liveEpoch;
}

void IndexStore::NoteUndo() {
    static std::atomic<uint64_t> epochs{0};
    m_undoEpoch = ++epochs;
    m_lineage = m_undoEpoch;
}

bool IndexStore::ReadDataVersion(int64_t& version) {
    sqlite3_stmt* stmt = nullptr;
    if (PrepareCached("PRAGMA data_version", stmt).IsError()) return false;
    const bool read = sqlite3_step(stmt) == SQLITE_ROW;
    if (read) version = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return read;
}

int64_t IndexStore::ChangeCount() const { return sqlite3_total_changes64(m_db); }

uint64_t IndexStore::BeginSnapshot() {
    if (HoldsSnapshot()) return 0;
    ResetStepping();
    // Deferred: the read lock is taken by the first statement and kept until the end.
    if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_failed = true;
        return 0;
    }
    static std::atomic<uint64_t> serials{0};
    m_snapshot = ++serials;
    return m_snapshot;
}

void IndexStore::EndSnapshot(uint64_t serial) {
    if (serial == 0 || m_snapshot != serial) return;
    m_snapshot = 0;
    ResetStepping();
    // Nothing was written in it: ending it only lets go of the read lock.
    if (!sqlite3_get_autocommit(m_db) && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_failed = true;
        (void)sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void IndexStore::BeforeWrite() {
    if (m_snapshot != 0) EndSnapshot(m_snapshot);
}

void IndexStore::WatchRollbacks(const std::shared_ptr<RollbackWatcher>& watcher) {
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        std::shared_ptr<RollbackWatcher> live = it->lock();
        if (live == watcher) return;
        it = live ? std::next(it) : m_watchers.erase(it);
    }
    m_watchers.push_back(watcher);
}

std::vector<std::shared_ptr<IndexStore::RollbackWatcher>> IndexStore::Watchers() const {
    std::vector<std::shared_ptr<RollbackWatcher>> live;
    for (const std::weak_ptr<RollbackWatcher>& watcher : m_watchers) {
        if (std::shared_ptr<RollbackWatcher> held = watcher.lock()) live.push_back(std::move(held));
    }
    return live;
}

void IndexStore::NoteRolledBack(int64_t changesBefore) {
    if (ChangeCount() != changesBefore) TellWatchers();  // nothing written, nothing undone
}

void IndexStore::TellWatchers() {
    for (const std::weak_ptr<RollbackWatcher>& watcher : m_watchers) {
        if (std::shared_ptr<RollbackWatcher> live = watcher.lock()) live->RolledBack();
    }
}

void IndexStore::SetOnePassReads(bool onePass) {
    if (onePass == m_onePassReads || HoldsSnapshot()) return;
    // A statement left stepping could hold a page of the map, which SQLite would then keep mapped.
    ResetStepping();
    const std::string& usual = m_keptFor != KeptFor::kWriters && IndexReadersMapped() ? kUsualReads : kUnmappedReads;
    if (sqlite3_exec(m_db, onePass ? kOnePassReads : usual.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_onePassReads = onePass;
    }
}

void IndexStore::ForgetHeldRows(HeldRows* holder) {
    for (auto it = m_holders.begin(); it != m_holders.end();) it = *it == holder ? m_holders.erase(it) : std::next(it);
}

KeskError IndexStore::WriteHeldRows() { return WriteHeldRowsMatching(nullptr); }

KeskError IndexStore::WriteHeldRowsMatching(const std::string* table) {
    KeskError first;
    for (size_t i = m_holders.size(); i-- > 0;) {
        HeldRows* holder = m_holders[i];
        if (table != nullptr && holder->HeldTable() != *table) continue;
        m_holders.erase(m_holders.begin() + static_cast<std::ptrdiff_t>(i));
        KeskError err = holder->WriteHeldRows();
        NoteHeldRowsFailure(err);
        if (err.IsError() && first.IsSuccess()) first = err.Push(IDX_HERE);
        i = std::min(i, m_holders.size());
    }
    return first;
}

void IndexStore::DropHeldRows() {
    if (m_holders.empty()) return;
    while (!m_holders.empty()) {
        HeldRows* holder = m_holders.back();
        m_holders.pop_back();
        holder->DropHeldRows();
    }
    // What was told of them (their ids) is void, as of rows rolled back.
    TellWatchers();
}

KeskError IndexStore::Execute(const std::string& sql) {
    // Held rows are written before any text runs: the text may read them, end the transaction or
    // set a savepoint they belong before.
    if (!m_holders.empty()) {
        KeskError err = WriteHeldRows();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Schema, pragma and transaction texts: none runs inside a read snapshot.
    BeforeWrite();
    ResetStepping();
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        KeskError err = FailureError(IDX_HERE, "statement", message != nullptr ? message : "");
        sqlite3_free(message);
        return err;
    }
    return KeskError();
}

KeskError IndexStore::Prepare(const std::string& sql, sqlite3_stmt*& stmt) {
    if (!m_holders.empty()) {
        KeskError err = WriteHeldRows();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return PrepareCached(sql, stmt);
}

KeskError IndexStore::PrepareReading(const std::string& table, const std::string& sql, sqlite3_stmt*& stmt) {
    KeskError err = WriteHeldRowsOf(table);
    if (err.IsError()) return err.Push(IDX_HERE);
    return PrepareCached(sql, stmt);
}

KeskError IndexStore::PrepareCached(const std::string& sql, sqlite3_stmt*& stmt) {
    auto found = m_statements.find(sql);
    if (found != m_statements.end()) {
        stmt = found->second;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    } else {
        if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            return SqlError(IDX_HERE, "prepare");
        }
        m_statements.emplace(sql, stmt);
    }
    if (m_snapshot != 0 && !sqlite3_stmt_readonly(stmt)) BeforeWrite();
    return KeskError();
}

sqlite3_stmt* IndexStore::PrepareOwned(const std::string& sql) {
    auto found = m_givenBack.find(sql);
    if (found != m_givenBack.end()) {
        sqlite3_stmt* stmt = found->second;
        m_givenBack.erase(found);
        return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
    return stmt;
}

void IndexStore::GiveBack(sqlite3_stmt* stmt) {
    if (m_keptFor == KeptFor::kNever) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    m_givenBack.emplace(sqlite3_sql(stmt), stmt);
}

}  // namespace I2
