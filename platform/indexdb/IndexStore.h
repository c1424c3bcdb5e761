// IndexStore is one connection to the SQLite file "index.db" of an index database directory. That
// one file holds every view of the database (common, file-system, extent) as groups of tables named
// after a view number kept in the file's catalog, and the record of which action logs were played.
// Because every view lives in one file, the changes of one action log commit atomically together
// with its "log played" record: Begin, change any views opened over this store, MarkLogPlayed, Commit.
//
// The file runs in WAL mode with synchronous=FULL and a busy timeout, so readers on their own
// IndexStore see a consistent snapshot beside the one writer. A transaction that a crash may undo
// without loss, because what it writes is written again after a restart, commits without a sync
// (CommitDurability::kReplayable); the next synced commit of the file syncs it with its own.
// Prepared statements are cached per connection and reused.
//
// A connection outlives its reader or writer: when the last owner of a store lets go of it, the
// store joins the idle connections of its file (with its prepared statements, its memory map and
// its page cache) if it is fit to serve another of the same role: no transaction or read snapshot
// open, no held rows, no statement left stepping, no failure seen. The next reader (or writer) of
// the same file takes it instead of opening a new one; a writer's connection is never handed to a
// reader, nor a reader's to a writer. Each owner's reads and writes run in read snapshots,
// transactions or statements of their own, which begin after it took the store, so a kept
// connection sees every commit made while it was idle; and an idle connection holds no lock, so it
// never keeps the write-ahead log from being checkpointed. The idle connections are bounded per
// file and in all; their owners close them when the index is removed, moved or made again, and a
// connection whose file is no longer the one at its index's path is closed instead of being taken.
//
// Ownership: views share the store through std::shared_ptr. Thread rules: one IndexStore is used by
// one thread at a time; other threads open their own. The idle connections are shared by every
// thread under a lock of their own; one is handed to one owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <unordered_map>

#include "base/KeskError.h"
#include "indexdb/UnlockedReaders.h"

struct sqlite3;
struct sqlite3_stmt;

namespace I2 {

// How a transaction's commit reaches the disk.
enum class CommitDurability {
    // Synced before the commit returns: a crash, even of the machine, keeps it.
    kSynced,
    // Written to the write-ahead log without a sync: a crash of the machine (not only of the
    // process) may undo it, never half of it, and only with every commit after it up to the next
    // synced one, which syncs them all. For a unit whose every change a restart makes again.
    kReplayable,
};

class IndexStore {
public:
    static constexpr const char* kFileName = "index.db";
    static constexpr int kBusyTimeoutMs = 30000;

    ~IndexStore();
    IndexStore(const IndexStore&) = delete;
    IndexStore& operator=(const IndexStore&) = delete;

    // What a new file holds from its birth beside the catalog: born is a store on the file being
    // made, inside its one transaction. REQUIRES: born is let go of before the function returns.
    using Birth = std::function<KeskError(const std::shared_ptr<IndexStore>& born)>;

    // Opens <dbDir>/index.db for a writer: the idle connection the last writer of that very file
    // left, when one is kept, else a new connection, which is kept idle after its writer if it is
    // fit then (never for a reader). Each action log is played by a writer of its own: a kept
    // connection spares the next one its connection, statements and page cache, and above all the
    // close of the file's last connection, which would copy the whole write-ahead log into the
    // file, sync it and remove the log, for the next log's first commit to make again (a sync of
    // its header and of the directory). With create, makes the file (and dbDir) when missing, with
    // what birth writes in it. A file is made whole or not at all: written beside its name with no
    // journal, synced, then linked under its name, so that a kill while it is made leaves no index,
    // and a new file costs two syncs instead of a journalled switch to WAL and a synced commit per
    // table.
    static KeskError Open(const std::string& dbDir, bool create, std::shared_ptr<IndexStore>& out,
                          const Birth& birth = nullptr);
    // Opens the existing <dbDir>/index.db for a reader: an idle connection of that very file when
    // one is kept, else a new connection, which is kept idle after its reader if it is fit then.
    // A reader's connection is read-only: it never writes the file, its write-ahead log or its
    // folder. Beside a write-ahead log it reads through it (a writer's commits are seen as in every
    // connection); without one, no connection has the file open and it reads the file alone, with
    // no lock or log of SQLite's, holding off the copies of a writer that opens the file meanwhile
    // (UnlockedReaders.h). Kept idle, such a connection goes on holding them off, and serves the
    // next reader only while no log lies beside the file: a writer of this process that opens the
    // file closes it first, and a writer of another process, whose copies and whose close it holds
    // off, leaves its log. So a read works on a read-only file system, and never makes or removes a
    // file beside the index.
    static KeskError OpenForReading(const std::string& dbDir, std::shared_ptr<IndexStore>& out);
    // Opens the existing <dbDir>/index.db for a connection that keeps the file open and copies its
    // write-ahead log into it (WalCheckpointer): a new connection that may write, never kept idle.
    static KeskError OpenForCopying(const std::string& dbDir, std::shared_ptr<IndexStore>& out);
    // Writes a consistent copy of <dbDir>/index.db to destFile (which must not exist) with SQLite's
    // online backup: one read transaction, so the copy holds exactly the commits made before it
    // began, whatever a writer commits meanwhile. The copy is a file of its own, without a log.
    // A file that holds no index (an empty one, say) answers the damaged index, and no copy is made.
    static KeskError BackupInto(const std::string& dbDir, const std::string& destFile);
    // --- Compaction (IndexStoreCompaction.cpp): a compacted copy of an index is made beside it,
    // rewritten, sealed, then put in its place with one rename.
    // Writes a copy of the index in dbDir as <destDir>/index.db, through a connection of its own
    // that is kept (until ReplaceWithCopy or DropCopySource of destDir) to tell whether the index
    // changed after the copy was taken. 17 when destDir holds an index already.
    static KeskError CopyInto(const std::string& dbDir, const std::string& destDir);
    // Closes the connection CopyInto kept for destDir, if any, and forgets the checks added for it.
    static void DropCopySource(const std::string& destDir);
    // A check of the copy's rows beyond SQLite's own (the index's rules among its rows), run by
    // SealCopy on the sealed file. It runs on a thread of its own, beside the other checks, on
    // connections it opens itself and opens to read: it never writes the file. Its failure fails
    // the sealing.
    using CopyCheck = std::function<KeskError()>;
    // Has the sealing of the copy in destDir run check, once.
    static void AddCopyCheck(const std::string& destDir, CopyCheck check);
    // Rewrites <dbDir>/index.db in as few pages as its rows need, copies its log into it and syncs
    // it, so that it stands alone: no log or shared memory is left beside it. The sealed file is then
    // checked whole (SQLite's integrity check, in parts side by side) with the checks added for
    // dbDir beside it: 1001 with the findings when it is damaged, or the first failed check's error.
    static KeskError SealCopy(const std::string& dbDir);
    // Puts the sealed copy <copyDir>/index.db in the place of <dbDir>/index.db with one rename and
    // syncs dbDir. Under the index's write lock, with its log copied in and empty, so that no
    // commit is lost and no old log is ever read with the new file; connections of other processes
    // that still hold the old file refuse to write once they see it replaced (Begin). A copy of an
    // index that some connection changed after the copy was taken would lose that change: it is
    // refused with 1001, and the index stays as it is. The idle connections of dbDir are closed
    // first. REQUIRES: the copy was made by CopyInto in this process; no other connection of this
    // process has dbDir open, and no other replacement of it runs.
    static KeskError ReplaceWithCopy(const std::string& dbDir, const std::string& copyDir);

    // At most this many idle connections are kept for readers per index file, and this many in
    // all; for writers, one per file (one writer at a time writes a file), and this many in all.
    // Of a file's writers' connections, the one that committed last is kept: only its writer
    // knowledge can go on (WriterLineage), and its cache holds the pages the next log writes.
    static constexpr size_t kIdlePerFile = 4;
    static constexpr size_t kIdleInAll = 16;
    static constexpr size_t kIdleWritersPerFile = 1;
    static constexpr size_t kIdleWritersInAll = 8;
    // Closes the idle connections of the index in dbDir, readers' and writers', by its path and by
    // its file: the index is closed by its owner, removed, moved or made again. Connections in use
    // are not touched; they are closed, not kept, if the file is no longer the index's when they
    // are let go of.
    static void CloseIdle(const std::string& dbDir);
    // Closes every idle connection.
    static void CloseAllIdle();
    // The idle connections kept for readers of the index in dbDir (by path), and in all; those kept
    // for its writers.
    static size_t IdleCount(const std::string& dbDir);
    static size_t IdleCount();
    static size_t IdleWriterCount(const std::string& dbDir);
    // A directory path in one form: normalised, without a trailing separator.
    static std::string NormalDir(const std::string& dir);

    const std::string& GetDbDir() const { return m_dbDir; }
    sqlite3* Handle() const { return m_db; }

    // Transactions span every view of the file. Begin while a transaction is open is refused.
    KeskError Begin(CommitDurability durability = CommitDurability::kSynced);
    KeskError Commit();
    KeskError Rollback();
    bool InTransaction() const { return m_inTransaction; }
    // Whether Begin found the file replaced (a compaction put another in its place) and refused:
    // the connection's work belongs in the new file, through a connection of its own.
    bool WasReplaced() const { return m_replaced; }
    // A read snapshot: a transaction that only reads, held for one operation, so that its statements
    // share one read lock of the file (and one view of it) instead of each taking and dropping its
    // own. In WAL mode it never blocks the writer, which goes on committing beside it. Opened only
    // when no transaction is open (answering its serial, else 0); any write on this connection ends
    // it first (a write transaction, a row written outside one, schema text), so a write is never
    // held in it nor refused for a stale snapshot, and the reads after it run on their own.
    uint64_t BeginSnapshot();
    // Ends the snapshot of that serial when it is still the one held.
    void EndSnapshot(uint64_t serial);
    // The serial of the read snapshot held, 0 for none. Serials are unique across stores: what a
    // reader learnt under one serial stays true while the store answers that serial.
    uint64_t SnapshotSerial() const { return m_snapshot; }
    // Inside a transaction, read or write: statements may be left stepping (see KeepStepping).
    bool HoldsSnapshot() const { return m_inTransaction || m_snapshot != 0; }
    // Ends a read snapshot before a write on this connection. Writers outside this class call it.
    void BeforeWrite();
    // Whether the reads that follow cover much of a large file, each page about once (a find over
    // millions of names): they then go through file reads into a small page cache instead of the
    // memory map and the usual cache. Through the map every page met costs a fault of its own, and
    // a fresh connection's large cache costs one for each page of memory it fills; file reads into
    // a small cache reuse its memory. Only speed depends on it; a setting SQLite refuses leaves the
    // reads as they were.
    // REQUIRES: no read snapshot or transaction is open (else nothing changes).
    void SetOnePassReads(bool onePass);
    // Counts the transactions begun on this connection: two writes made under the same open
    // transaction see the same number (a log's changes are one transaction).
    uint64_t TransactionSerial() const { return m_transactionSerial; }

    // Makes every commit made on the file so far, through any connection, survive a crash of the
    // machine, as a synced commit would (those made as kReplayable included): syncs the write-ahead
    // log. REQUIRES: no transaction is open on this connection.
    KeskError SyncCommitted();

    // The played-log record: written inside the log's transaction, read after a restart.
    KeskError MarkLogPlayed(const std::string& logKey);
    KeskError IsLogPlayed(const std::string& logKey, bool& played);

    // The catalog of views: key (view*component, or the common view's id) -> number, type, version.
    struct ViewEntry {
        int64_t number = 0;
        int type = 0;
        int version = 0;
    };
    // found is false when the key is not in the catalog.
    KeskError FindView(const std::string& key, ViewEntry& entry, bool& found);
    KeskError AddView(const std::string& key, int type, int version, ViewEntry& entry);
    KeskError SetViewVersion(const std::string& key, int version);
    // The numbers of the catalog's views of one type, in number order.
    KeskError ViewNumbersOfType(int type, std::vector<int64_t>& numbers);
    // Whether the file holds a table of that name.
    KeskError HasTable(const std::string& name, bool& has);
    // The integer the SQL text answers in its first row and column (0 for no row). REQUIRES: the
    // text binds its parameters ?1.. in order from params.
    KeskError QueryInt(const std::string& sql, const std::vector<int64_t>& params, int64_t& value);

    // Small bodies kept under a key inside the index: a value derived from the rows together with
    // what it was derived from, so that it commits and rolls back with the rows it describes. found
    // is false when nothing is kept under key.
    KeskError GetKeptState(const std::string& key, std::string& body, bool& found);
    KeskError SetKeptState(const std::string& key, const std::string& body);
    KeskError ForgetKeptState(const std::string& key);

    // Runs SQL text without results (schema statements, pragmas).
    KeskError Execute(const std::string& sql);
    // "ok" for a sound file, else SQLite's findings.
    KeskError IntegrityCheck(std::string& result);
    // The same answer for a part of SQLite's check: pragma is "quick_check" (every tree's structure
    // and the file's pages, without comparing indexes with their tables) or "integrity_check(T)"
    // (table T and its indexes, compared).
    KeskError IntegrityCheckPart(const std::string& pragma, std::string& result);

    // A cached prepared statement, reset and with its bindings cleared. The caller steps it and must
    // not keep it across another call that may prepare the same text.
    KeskError Prepare(const std::string& sql, sqlite3_stmt*& stmt);
    // The same for a text that reads table alone: only the rows held back for that table are
    // written first, so that the rows other tables hold keep filling their batches (playback reads
    // a folder's path, and a job's number, as it moves from folder to folder).
    KeskError PrepareReading(const std::string& table, const std::string& sql, sqlite3_stmt*& stmt);

    // A statement of the caller's own, unlike Prepare's: one of the same text given back earlier on
    // this connection, reset with its bindings cleared, else a new one; null when it does not
    // prepare (SqlError tells why). The caller gives it back (GiveBack) instead of finalizing it.
    sqlite3_stmt* PrepareOwned(const std::string& sql);
    // Ends the caller's use of a statement of PrepareOwned. A reader's connection keeps it for the
    // next owner of the same text, since the connection outlives its reader's tables; any other
    // finalizes it.
    void GiveBack(sqlite3_stmt* stmt);

    // Statements left stepping between calls (a cursor's walk). Each is reset, and the epoch moves
    // on, whenever a transaction or read snapshot begins or ends, a savepoint is released or rolled
    // back, or any other text runs: a statement kept in an older epoch must not be stepped again.
    // Kept only inside a transaction or read snapshot, so no statement's read outlives it.
    uint64_t LiveEpoch() const { return m_liveEpoch; }
    void KeepStepping(sqlite3_stmt* stmt) { m_live.push_back(stmt); }
    void ResetStepping();
    // The count of rows this connection has changed: a kept statement is stepped only while it holds.
    int64_t ChangeCount() const;
    // Rows of a table's runs of ids (where the rows of a value lie, not what any row holds) were
    // written through this connection.
    void NoteRunsWritten(int64_t rows) { m_runWrites += rows; }
    // ChangeCount without the rows of runs of ids: a reader of rows by their ids needs none of those.
    int64_t RowChangeCount() const { return ChangeCount() - m_runWrites; }
    // The count of rows this connection's tables (CTreeTableBase) added to table, deleted from it or
    // moved to another id or another key of a unique order, since the store opened: inside a write
    // transaction, what a reader learnt of the table's rows stays whole while this count and the
    // undo epoch stay. The reference lasts as long as the store.
    uint64_t& RowWritesOf(const std::string& table) { return m_rowWrites[table]; }

    // What a reader learnt of the file inside a transaction stays true, on this connection, while
    // this number stays the same and a transaction is open: it moves on when a transaction begins
    // and whenever changes are rolled back (a whole transaction or a unit's savepoint). Rows are
    // never deleted by the views' operations, so a row found or made stays until then.
    // Epochs are unique across stores, so a view that outlives its store never mistakes one for another.
    uint64_t UndoEpoch() const { return m_undoEpoch; }
    void NoteUndo();
    // What a writer learnt of the rows inside one write transaction stays true in the next one on
    // this connection while this number stays the same (and, as within one transaction, while no
    // other table object of the connection writes the same rows, RowWritesOf). It moves on, as the
    // undo epoch does, whenever changes are rolled back, and at a transaction's begin unless the one
    // before committed, no other connection (of this process or another) committed since
    // (SQLite's data version), and this connection changed no row outside a transaction in between.
    // The logs of one job, played one after another on one connection, share one number. Lineages
    // are unique across stores, as epochs are.
    uint64_t WriterLineage() const { return m_lineage; }

    // Told when rows written through this connection are rolled back (a whole transaction or a
    // unit's savepoint): what a watcher learnt of those rows is void, and their ids may be given to
    // other rows.
    class RollbackWatcher {
    public:
        virtual ~RollbackWatcher() = default;
        virtual void RolledBack() = 0;
    };
    // Tells watcher of this connection's rollbacks for as long as both live; watching twice is once.
    void WatchRollbacks(const std::shared_ptr<RollbackWatcher>& watcher);
    // The watchers of this connection still alive, in the order they came.
    std::vector<std::shared_ptr<RollbackWatcher>> Watchers() const;
    // Tells the watchers that rows were rolled back when this connection changed rows since
    // changesBefore (a ChangeCount read when the rolled-back transaction or savepoint began).
    void NoteRolledBack(int64_t changesBefore);

    // Rows a table holds back inside a transaction, to write them together (CTreeTableBase): every
    // statement of the store but the table's own inserts sees them, since any text run or prepared
    // here writes them first. A rollback drops them.
    class HeldRows {
    public:
        virtual ~HeldRows() = default;
        virtual KeskError WriteHeldRows() = 0;
        virtual void DropHeldRows() = 0;
        // The SQL table the rows belong to.
        virtual const std::string& HeldTable() const = 0;
    };
    // holder holds rows until WriteHeldRows; told once per batch. REQUIRES: a transaction is open.
    void NoteHeldRows(HeldRows* holder) { m_holders.push_back(holder); }
    void ForgetHeldRows(HeldRows* holder);
    // Writes every row held back; a failure is the first holder's that failed.
    KeskError WriteHeldRows();
    // Drops every row held back (a rollback), and tells the rollback watchers.
    void DropHeldRows();
    // Held rows that could not be written (err) leave the transaction unable to commit: its
    // Commit rolls it back and answers err.
    void NoteHeldRowsFailure(const KeskError& err) {
        if (err.IsError() && m_heldRowsFailure.IsSuccess()) m_heldRowsFailure = err;
    }
    // Whether a holder other than holder holds rows of table back.
    bool HoldsRowsOfOthers(const std::string& table, const HeldRows* holder) const {
        for (const HeldRows* other : m_holders) {
            if (other != holder && other->HeldTable() == table) return true;
        }
        return false;
    }
    // Writes the rows held back for table (by any of the tables attached to it), before a statement
    // of that table runs.
    KeskError WriteHeldRowsOf(const std::string& table) {
        return m_holders.empty() ? KeskError() : WriteHeldRowsMatching(&table);
    }

    // An error value (number 1001) carrying SQLite's message for the last failure of this connection.
    KeskError SqlError(const FXCodeLocation& where, const char* what) const;
    // The damaged-index error (DamagedIndexError) of the first damage this connection met: a
    // statement that failed on a damaged page or structure, or a page that failed its checksum
    // under a read whose caller passed the failure over. Success when it met none. A read that
    // walks on past a failed cursor asks it at its end, so that it answers the damage, never the
    // rows it could still read.
    KeskError DamageMet() const;

private:
    // The error of a failure of what, with SQLite's message: the damaged-index error when the
    // failure means damage (the first one is kept for DamageMet), the store's own error otherwise.
    // Marks the connection failed.
    KeskError FailureError(const FXCodeLocation& where, const char* what, const std::string& message) const;
    // Where the index file lies: its device and inode. A connection holds its file open, so no
    // other file of the device can take its inode number while the connection lives.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    class IdleConnections;
    // Whom a connection serves once its owners let go of it: nobody (it is closed), the next
    // reader of its file, or the next writer.
    enum class KeptFor { kNever, kReaders, kWriters };

    IndexStore() = default;
    static KeskError OpenNew(const std::string& dbDir, bool create, std::unique_ptr<IndexStore>& out,
                             const Birth& birth = nullptr);
    // Whether a write-ahead log lies beside <dbDir>/index.db.
    static bool LogBeside(const std::string& dbDir);
    // A new read-only connection to the existing <dbDir>/index.db (see OpenForReading).
    static KeskError OpenNewReader(const std::string& dbDir, std::unique_ptr<IndexStore>& out);
    // The identity of the file at <dbDir>/index.db; false when there is none.
    static bool IdentityOf(const std::string& dbDir, FileIdentity& identity);
    // The owners' last let go of a store: kept idle when it is kept for a role and fit to serve
    // another of it, else closed.
    static void LetGo(IndexStore* store);
    // Resets what the last owner left stepping; whether the connection may then be kept idle.
    bool ReadyForIdle();
    // Whether the file this connection opened is the one at <m_dbDir>/index.db now.
    bool AtItsPath() const;
    // A connection to file with its functions registered, running settings and the catalog's schema.
    static KeskError Connect(const std::string& dbDir, const std::string& file, int flags, const std::string& settings,
                             std::unique_ptr<IndexStore>& out);
    // Makes <dbDir>/index.db whole (see Open). Answers success when another creator linked it first.
    static KeskError MakeFile(const std::string& dbDir, const std::string& file, const Birth& birth);
    void TellWatchers();
    // The cached statement of sql, reset and with its bindings cleared; held rows are the caller's.
    KeskError PrepareCached(const std::string& sql, sqlite3_stmt*& stmt);
    // Writes the rows held back for table, or for every table when table is null.
    KeskError WriteHeldRowsMatching(const std::string* table);
    // Sets the connection's sync of commits to what a transaction of that durability needs.
    KeskError SyncCommits(CommitDurability durability);
    // The data version SQLite keeps for this connection (it moves when another connection commits);
    // false when it cannot be read.
    bool ReadDataVersion(int64_t& version);
    KeskError StepKeptState(const char* sql, const std::string& key, const std::string* body, std::string* read,
                            bool* found, const char* what);

    sqlite3* m_db = nullptr;
    std::string m_dbDir;
    std::string m_normalDir;      // NormalDir(m_dbDir)
    FileIdentity m_identity;      // of the file this connection opened
    bool m_identityKnown = false;  // the file kept its identity while it was opened
    bool m_replaced = false;       // Begin found another file at the index's path
    KeptFor m_keptFor = KeptFor::kNever;  // the idle connections it joins when let go of
    bool m_alone = false;                 // reads the file without SQLite's locks or log
    UnlockedReaders::Hold m_readsAlone;   // held while m_alone; let go of after the connection closes
    mutable bool m_failed = false;  // a statement or text failed on this connection
    mutable KeskError m_damage;     // DamageMet, as a failed statement recorded it
    bool m_inTransaction = false;
    bool m_commitsUnsynced = false;  // synchronous=NORMAL, set for a replayable transaction
    uint64_t m_transactionSerial = 0;
    uint64_t m_snapshot = 0;  // the serial of the read snapshot held, 0 for none
    bool m_onePassReads = false;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    std::unordered_multimap<std::string, sqlite3_stmt*> m_givenBack;  // by text (GiveBack)
    std::vector<sqlite3_stmt*> m_live;
    uint64_t m_liveEpoch = 0;
    uint64_t m_undoEpoch = 0;
    uint64_t m_lineage = 0;           // WriterLineage; moved on with the undo epoch
    uint64_t m_committedLineage = 0;  // the lineage of the last commit, 0 before one
    int64_t m_changesAtCommit = 0;    // ChangeCount after the last commit
    uint64_t m_commitStamp = 0;       // process-wide order of the last commit, 0 before one
    std::optional<int64_t> m_dataVersion;  // SQLite's data version read at the last begin, if it was
    int64_t m_changesAtBegin = 0;  // ChangeCount when the transaction began
    std::vector<std::weak_ptr<RollbackWatcher>> m_watchers;
    std::unordered_map<std::string, uint64_t> m_rowWrites;  // by table (RowWritesOf)
    int64_t m_runWrites = 0;  // NoteRunsWritten
    std::vector<HeldRows*> m_holders;  // tables holding rows back (NoteHeldRows)
    KeskError m_heldRowsFailure;       // the first failure to write held rows in this transaction
    // The failure with which SQLite undid the open transaction (SqlError), if it did.
    mutable KeskError m_transactionLost;
};

// What a kept value was derived from, with the value: the highest version and image ids then, a
// set of ids it read (archive files), and the images then still open with the count of versions
// each had ended. Its body is a list of numbers (8 bytes each, least significant first), led by its
// format; decoding is false for a body of another format or a damaged one.
struct KeptBasis {
    uint64_t value = 0;
    uint64_t maxVersion = 0;
    uint64_t maxImage = 0;
    std::vector<uint64_t> ids;                              // ascending
    std::vector<std::pair<uint64_t, uint64_t>> openImages;  // image, versions it had ended
};
std::string EncodeKeptBasis(const KeptBasis& basis);
bool DecodeKeptBasis(const std::string& body, KeptBasis& basis);

// The read snapshot of one operation on a store (see IndexStore::BeginSnapshot); nested inside a
// transaction already open it does nothing.
class IndexReadSnapshot {
public:
    explicit IndexReadSnapshot(std::shared_ptr<IndexStore> store)
        : m_store(std::move(store)), m_serial(m_store ? m_store->BeginSnapshot() : 0) {}
    ~IndexReadSnapshot() {
        if (m_serial != 0) m_store->EndSnapshot(m_serial);
    }
    IndexReadSnapshot(const IndexReadSnapshot&) = delete;
    IndexReadSnapshot& operator=(const IndexReadSnapshot&) = delete;

private:
    std::shared_ptr<IndexStore> m_store;
    uint64_t m_serial;
};

// One operation's reads as one pass over a large file (IndexStore::SetOnePassReads), the usual
// reads back at its end. With wanted false it changes nothing.
class IndexOnePassReads {
public:
    IndexOnePassReads(std::shared_ptr<IndexStore> store, bool wanted) : m_store(wanted ? std::move(store) : nullptr) {
        if (m_store) m_store->SetOnePassReads(true);
    }
    ~IndexOnePassReads() {
        if (m_store) m_store->SetOnePassReads(false);
    }
    IndexOnePassReads(const IndexOnePassReads&) = delete;
    IndexOnePassReads& operator=(const IndexOnePassReads&) = delete;

private:
    std::shared_ptr<IndexStore> m_store;
};

// One unit of work on a store: Begin, change, Commit. Leaving the scope without a successful Commit
// rolls the unit back, whatever the exit (an error return, an early return, an exception). Begun
// while the store already has a transaction open, the unit nests as a savepoint: its Commit keeps
// its changes for the enclosing transaction to commit, and its rollback undoes only its own changes,
// so a step that fails inside a larger unit leaves nothing half-applied and the caller decides.
// The guard shares the store, so the store outlives it whoever else lets go of it.
class IndexTransaction {
public:
    explicit IndexTransaction(std::shared_ptr<IndexStore> store) : m_store(std::move(store)) {}
    ~IndexTransaction();
    IndexTransaction(const IndexTransaction&) = delete;
    IndexTransaction& operator=(const IndexTransaction&) = delete;

    // Opens the unit; a top-level unit takes the write lock now (waiting out a busy writer). A
    // nested unit commits with its enclosing transaction, whatever durability it asks.
    KeskError Begin(CommitDurability durability = CommitDurability::kSynced);
    // Ends the unit keeping its changes; on failure the unit is rolled back.
    KeskError Commit();
    // Ends the unit dropping its changes (also what leaving the scope does).
    void Rollback();
    bool IsOpen() const { return m_open; }
    IndexStore& Store() const { return *m_store; }

private:
    std::shared_ptr<IndexStore> m_store;
    bool m_open = false;
    bool m_nested = false;
    int64_t m_changesAtBegin = 0;  // the store's ChangeCount when a nested unit began
};

}  // namespace I2
