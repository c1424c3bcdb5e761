// IndexStore and IndexTransaction: write transactions, their durability, and nested units as
// savepoints.
#include "indexdb/IndexStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

namespace I2 {

namespace {

// One name serves every nesting depth: SQLite rolls back to, and releases, the innermost savepoint
// of a name, which is the innermost open unit because the guards end in reverse order.
constexpr const char* kUnitSavepoint = "unit";

}  // namespace

KeskError IndexStore::Begin(CommitDurability durability) {
    if (m_inTransaction) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "A transaction is already open on [%s]", m_dbDir.c_str());
    }
    // SQLite takes the sync level only between transactions.
    KeskError err = SyncCommits(durability);
    if (err.IsError()) return err.Push(IDX_HERE);
    // IMMEDIATE takes the write lock now, so the busy timeout absorbs a wait here rather than a
    // deadlock-style SQLITE_BUSY at the first write.
    err = Execute("BEGIN IMMEDIATE");
    if (err.IsError()) {
        (void)SyncCommits(CommitDurability::kSynced);  // as after any transaction; the failure is the news
        return err.Push(IDX_HERE);
    }
    // A compaction puts a new file in the index's place under the database's locks: a writer that
    // still holds the replaced file must not commit into it, where nobody would ever read its
    // changes. Checked under the write lock, which the replacement cannot take meanwhile.
    if (m_identityKnown && !AtItsPath()) {
        m_replaced = true;
        (void)Execute("ROLLBACK");  // the refusal is the news
        (void)SyncCommits(CommitDurability::kSynced);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Index [%s] was replaced since this connection opened it",
                                       m_dbDir.c_str());
    }
    m_inTransaction = true;
    m_heldRowsFailure = KeskError();
    m_transactionLost = KeskError();
    ++m_transactionSerial;
    m_changesAtBegin = ChangeCount();
    // Read under the write lock: no other connection commits until this transaction ends.
    int64_t dataVersion = 0;
    const bool versionRead = ReadDataVersion(dataVersion);
    const bool continues = versionRead && m_committedLineage != 0 && m_lineage == m_committedLineage &&
                           m_dataVersion == dataVersion && m_changesAtBegin == m_changesAtCommit;
    m_dataVersion = versionRead ? std::optional<int64_t>(dataVersion) : std::nullopt;
    NoteUndo();
    if (continues) m_lineage = m_committedLineage;
    return KeskError();
}

KeskError IndexStore::Commit() {
    if (!m_inTransaction) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No transaction to commit on [%s]", m_dbDir.c_str());
    }
    // Rows a table held back and failed to write are missing from the transaction, and a transaction
    // SQLite undid is gone: it must not commit.
    KeskError err = m_heldRowsFailure.IsError()  ? m_heldRowsFailure
                    : m_transactionLost.IsError() ? m_transactionLost
                                                  : Execute("COMMIT");
    if (err.IsError()) {
        // A failed commit leaves nothing half-applied: roll back so the log is played again later.
        (void)Rollback();
        return err.Push(IDX_HERE);
    }
    m_inTransaction = false;
    m_committedLineage = m_lineage;
    m_changesAtCommit = ChangeCount();
    static std::atomic<uint64_t> commitStamps{0};
    m_commitStamp = ++commitStamps;
    // Back to synced commits for whatever runs next on the connection (a text outside a
    // transaction commits on its own). Should it fail, the next transaction sets the level again,
    // and the failure keeps the connection from being handed on.
    (void)SyncCommits(CommitDurability::kSynced);
    return KeskError();
}

KeskError IndexStore::SyncCommitted() {
    if (m_inTransaction) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "A transaction is open on [%s]", m_dbDir.c_str());
    }
    // A commit is in the write-ahead log, or was copied from it into the file by a copy that synced
    // the file before the log could start again from its beginning.
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(m_db, "main"));
    if (wal == nullptr) return KeskError();
    const int fd = ::open(wal, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No log: the close that removed it had copied it in and synced the file.
        if (errno == ENOENT) return KeskError();
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to open the write-ahead log of [%s]", m_dbDir.c_str());
    }
    const int synced = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, synced, "Failed to sync the write-ahead log of [%s]", m_dbDir.c_str());
    }
    return KeskError();
}

KeskError IndexStore::SyncCommits(CommitDurability durability) {
    const bool unsynced = durability == CommitDurability::kReplayable;
    if (unsynced == m_commitsUnsynced) return KeskError();
    // In WAL mode NORMAL syncs the log only at a checkpoint, before its pages are copied in: a
    // crash keeps the file whole, and drops only commits made since the last sync.
    KeskError err = Execute(unsynced ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    if (err.IsError()) return err.Push(IDX_HERE);
    m_commitsUnsynced = unsynced;
    return KeskError();
}

KeskError IndexStore::Rollback() {
    ResetStepping();
    NoteUndo();
    DropHeldRows();
    m_heldRowsFailure = KeskError();
    m_transactionLost = KeskError();
    if (!m_inTransaction) return KeskError();
    m_inTransaction = false;
    KeskError err;
    if (!sqlite3_get_autocommit(m_db)) err = Execute("ROLLBACK");  // else SQLite already rolled back
    NoteRolledBack(m_changesAtBegin);
    if (err.IsSuccess()) err = SyncCommits(CommitDurability::kSynced);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

IndexTransaction::~IndexTransaction() { Rollback(); }

KeskError IndexTransaction::Begin(CommitDurability durability) {
    if (m_open) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unit of work begun twice on [%s]", m_store->GetDbDir().c_str());
    m_nested = m_store->InTransaction();
    KeskError written = m_store->WriteHeldRows();  // they belong before the unit
    if (written.IsError()) return written.Push(IDX_HERE);
    m_changesAtBegin = m_store->ChangeCount();
    KeskError err = m_nested ? m_store->Execute(std::string("SAVEPOINT ") + kUnitSavepoint) : m_store->Begin(durability);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_open = true;
    return KeskError();
}

KeskError IndexTransaction::Commit() {
    if (!m_open) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No unit of work to commit on [%s]", m_store->GetDbDir().c_str());
    KeskError err = m_nested ? m_store->Execute(std::string("RELEASE ") + kUnitSavepoint) : m_store->Commit();
    if (err.IsError()) {
        Rollback();
        return err.Push(IDX_HERE);
    }
    m_open = false;
    return KeskError();
}

void IndexTransaction::Rollback() {
    if (!m_open) return;
    m_open = false;
    if (!m_nested) {
        (void)m_store->Rollback();
        return;
    }
    // After an error that made SQLite abandon the whole transaction there is no savepoint left.
    m_store->NoteUndo();
    m_store->DropHeldRows();  // held back since the unit began
    if (!sqlite3_get_autocommit(m_store->Handle())) {
        (void)m_store->Execute(std::string("ROLLBACK TO ") + kUnitSavepoint + "; RELEASE " + kUnitSavepoint);
    }
    m_store->NoteRolledBack(m_changesAtBegin);
}

}  // namespace I2
