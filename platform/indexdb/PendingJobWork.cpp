/*
 * Reads, writes and deletes rows of opaque bytes, kept per job in one SQLite table. Each operation
 * on a job's rows first sees that the table exists, then prepares a statement through the store,
 * binds its values, steps it and resets it. Commit information and commands share the table, told
 * apart by number and kind, so one delete by job key drops both.
 */
#include "indexdb/PendingJobWork.h"

#include <sqlite3.h>

#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

constexpr int kCommitInfoKind = 1;
constexpr int kCommandKind = 2;
// Lies below the first command's number: MAX(seq) over a job that has only this row is 0, so its
// first command still gets 1.
constexpr int64_t kCommitInfoSeq = 0;

// SQLITE_TRANSIENT has SQLite copy the bytes at once, so text may go before the statement is
// stepped.
void BindText(sqlite3_stmt* stmt, int position, const std::string& text) {
    sqlite3_bind_text(stmt, position, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps a statement that returns no rows.
KeskError StepDone(IndexStore& store, sqlite3_stmt* stmt, const char* what) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, what);
    return KeskError();
}

std::string BodyOf(sqlite3_stmt* stmt, int column) {
    // SQLite gives a null pointer for a blob of no bytes, which becomes an empty string here. The
    // copy matters: the pointer holds only until the next step or reset.
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

}  // namespace

KeskError PendingJobWork::MakeTable(IndexStore& store) {
    KeskError err = store.Execute(
        "CREATE TABLE IF NOT EXISTS pending_job_work (job_key TEXT NOT NULL, seq INTEGER NOT NULL,"
        " kind INTEGER NOT NULL, body BLOB NOT NULL, PRIMARY KEY (job_key, seq)) WITHOUT ROWID");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError PendingJobWork::EnsureTable(IndexStore& store) {
    // Looked up rather than made again: schema text runs apart from the cached statements, and
    // writes out the rows the store holds back before it does.
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.PrepareReading(
        "sqlite_schema", "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'pending_job_work'", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    const int rc = sqlite3_step(stmt);
    // Reset before MakeTable can run, so that this read of the schema is not still open while the
    // schema changes.
    sqlite3_reset(stmt);
    if (rc == SQLITE_ROW) return KeskError();
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "look for the table of work kept for job commits");
    err = MakeTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The number is worked out inside the insert itself: a job with rows 0, 1 and 2 gets 3, and a job
// with none has a null MAX, which COALESCE turns into 0, giving 1.
KeskError PendingJobWork::AddCommand(IndexStore& store, const std::string& jobKey, const std::string& command) {
    KeskError err = EnsureTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    // The writer holds the store's write lock for its unit, so the next number cannot be taken twice.
    err = store.Prepare("INSERT INTO pending_job_work(job_key, seq, kind, body) VALUES(?1,"
                        " COALESCE((SELECT MAX(seq) FROM pending_job_work WHERE job_key = ?1), 0) + 1, ?2, ?3)",
                        stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    BindText(stmt, 1, jobKey);
    sqlite3_bind_int(stmt, 2, kCommandKind);
    sqlite3_bind_blob(stmt, 3, command.data(), static_cast<int>(command.size()), SQLITE_TRANSIENT);
    err = StepDone(store, stmt, "keep a command for the job commit");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError PendingJobWork::ReadCommands(IndexStore& store, const std::string& jobKey,
                                       std::vector<std::string>& commands) {
    commands.clear();
    KeskError err = EnsureTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    // The kind keeps the row at number 0 out of the list. If a step fails midway, commands holds
    // the bodies read before it, so the error must be looked at first.
    err = store.Prepare("SELECT body FROM pending_job_work WHERE job_key = ? AND kind = ? ORDER BY seq", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    BindText(stmt, 1, jobKey);
    sqlite3_bind_int(stmt, 2, kCommandKind);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) commands.push_back(BodyOf(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read the commands kept for the job commit");
    return KeskError();
}

KeskError PendingJobWork::SetCommitInfo(IndexStore& store, const std::string& jobKey, const std::string& commitInfo) {
    KeskError err = EnsureTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    // The number is fixed, so a second call for the job meets the same primary key and replaces
    // the row instead of failing on it.
    err = store.Prepare("INSERT OR REPLACE INTO pending_job_work(job_key, seq, kind, body) VALUES(?, ?, ?, ?)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    BindText(stmt, 1, jobKey);
    sqlite3_bind_int64(stmt, 2, kCommitInfoSeq);
    sqlite3_bind_int(stmt, 3, kCommitInfoKind);
    sqlite3_bind_blob(stmt, 4, commitInfo.data(), static_cast<int>(commitInfo.size()), SQLITE_TRANSIENT);
    err = StepDone(store, stmt, "keep the job commit information");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError PendingJobWork::ReadCommitInfo(IndexStore& store, const std::string& jobKey, std::string& commitInfo,
                                         bool& found) {
    found = false;
    commitInfo.clear();
    KeskError err = EnsureTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare("SELECT body FROM pending_job_work WHERE job_key = ? AND seq = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    BindText(stmt, 1, jobKey);
    sqlite3_bind_int64(stmt, 2, kCommitInfoSeq);
    // Job key and number are the whole primary key, so one step gives the row or SQLITE_DONE.
    // Information kept with no bytes still sets found, which tells it from none.
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        found = true;
        commitInfo = BodyOf(stmt, 0);
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read the job commit information");
    return KeskError();
}

KeskError PendingJobWork::Clear(IndexStore& store, const std::string& jobKey) {
    return DeleteWhere(store, "job_key = ?1", jobKey);
}

// The prefix 12_ takes the key 12_7 and leaves 123. An empty prefix equals the first zero
// characters of every key, so it empties the table.
KeskError PendingJobWork::ClearKeysStartingWith(IndexStore& store, const std::string& keyPrefix) {
    // Compared as bytes: LIKE would read '%' and '_' in a database name as patterns.
    return DeleteWhere(store, "substr(job_key, 1, length(?1)) = ?1", keyPrefix);
}

// condition becomes part of the SQL text, so it must be a constant of this class and never caller
// data; what varies goes through ?1, bound once even where the condition names it twice.
KeskError PendingJobWork::DeleteWhere(IndexStore& store, const char* condition, const std::string& text) {
    KeskError err = EnsureTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare(std::string("DELETE FROM pending_job_work WHERE ") + condition, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    BindText(stmt, 1, text);
    err = StepDone(store, stmt, "forget what was kept for the job commit");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
