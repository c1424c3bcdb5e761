// IndexStore: the file's own records: the catalog of its views, the logs played, the state kept
// for the store's callers, and the integrity check.
#include "indexdb/IndexStore.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace I2 {

namespace {

// This is the first number of every encoded basis. DecodeKeptBasis refuses a body that starts with
// another value, so a change to the layout needs a new value here, or bodies already stored would
// be read under the wrong layout.
constexpr uint64_t kKeptBasisFormat = 1;

}  // namespace

// Runs one kept-state statement for the get, set and forget calls below. The key is parameter 1,
// and a null body means the SQL has no parameter 2. Callers that pass read must pass found too.
// found is only ever raised here, so the caller clears it first.
KeskError IndexStore::StepKeptState(const char* sql, const std::string& key, const std::string* body,
                                     std::string* read, bool* found, const char* what) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // Bound as a blob with its length, so zero bytes inside the body survive.
    if (body != nullptr) sqlite3_bind_blob(stmt, 2, body->data(), static_cast<int>(body->size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && read != nullptr) {
        const void* data = sqlite3_column_blob(stmt, 0);
        // SQLite returns a null pointer for a zero-length blob. The empty literal stands in for
        // it, so a state kept with an empty body is still found.
        read->assign(static_cast<const char*>(data != nullptr ? data : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        *found = true;
    }
    // The reset comes after the copy, because it ends the life of the column pointer. It also ends
    // the statement's hold on its read.
    sqlite3_reset(stmt);
    // A SELECT that matches nothing ends in SQLITE_DONE, which is no error: found simply stays
    // false.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, what);
    return KeskError();
}

KeskError IndexStore::GetKeptState(const std::string& key, std::string& body, bool& found) {
    found = false;
    body.clear();
    KeskError err = StepKeptState("SELECT body FROM kept_state WHERE key = ?1", key, nullptr, &body, &found,
                                  "read a kept state");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The replacement works through a uniqueness constraint on key. Without one, each call would add
// another row.
KeskError IndexStore::SetKeptState(const std::string& key, const std::string& body) {
    KeskError err = StepKeptState("INSERT OR REPLACE INTO kept_state(key, body) VALUES(?1, ?2)", key, &body, nullptr,
                                  nullptr, "keep a state");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Forgetting a key that was not kept also succeeds, as a DELETE that matches no row still ends in
// SQLITE_DONE.
KeskError IndexStore::ForgetKeptState(const std::string& key) {
    KeskError err = StepKeptState("DELETE FROM kept_state WHERE key = ?1", key, nullptr, nullptr, nullptr,
                                  "forget a kept state");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Lays the basis out as 64-bit numbers: format, value, maxVersion, maxImage, the count of ids, the
// ids, the count of open images, then an image and ended pair for each. Two ids and one open image
// give 5 + 2 + 1 + 2 = 10 numbers, or 80 bytes. DecodeKeptBasis reads the same order, so the two
// must change together.
std::string EncodeKeptBasis(const KeptBasis& basis) {
    std::vector<uint64_t> numbers{kKeptBasisFormat, basis.value, basis.maxVersion, basis.maxImage, basis.ids.size()};
    numbers.insert(numbers.end(), basis.ids.begin(), basis.ids.end());
    numbers.push_back(basis.openImages.size());
    for (const auto& [image, ended] : basis.openImages) {
        numbers.push_back(image);
        numbers.push_back(ended);
    }
    std::string body;
    body.reserve(numbers.size() * 8);
    for (uint64_t value : numbers) {
        // Lowest byte first by shifting, so the body does not depend on the machine's byte order:
        // 258 becomes 2, 1 and six zeros.
        for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>(value >> (8 * i)));
    }
    return body;
}

// Rebuilds what EncodeKeptBasis wrote. A false return can leave basis partly filled, so its fields
// count only when the result is true.
bool DecodeKeptBasis(const std::string& body, KeptBasis& basis) {
    basis = KeptBasis();
    if (body.size() % 8 != 0) return false;
    std::vector<uint64_t> numbers;
    for (size_t at = 0; at < body.size(); at += 8) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            // Without the step through unsigned char, a byte of 128 or more could be sign-extended
            // where char is signed, and would set all the higher bits.
            value |= static_cast<uint64_t>(static_cast<unsigned char>(body[at + i])) << (8 * i);
        }
        numbers.push_back(value);
    }
    // Six is the smallest valid body: five leading numbers and the count of open images, with both
    // lists empty.
    if (numbers.size() < 6 || numbers[0] != kKeptBasisFormat) return false;
    basis.value = numbers[1];
    basis.maxVersion = numbers[2];
    basis.maxImage = numbers[3];
    size_t at = 5;
    const uint64_t ids = numbers[4];
    // The one taken off keeps room for the count of open images. With 10 numbers, at most 10 - 5 -
    // 1 = 4 ids pass. The size check above keeps this subtraction from wrapping.
    if (ids > numbers.size() - at - 1) return false;
    basis.ids.assign(numbers.begin() + static_cast<std::ptrdiff_t>(at),
                     numbers.begin() + static_cast<std::ptrdiff_t>(at + ids));
    at += ids;
    const uint64_t open = numbers[at++];
    // The rest must match the count of pairs: with 10 numbers and two ids, at is 8 and one pair
    // fills the last two. An accepted remainder is even, so reading at + 1 below stays in range.
    if (open * 2 != numbers.size() - at) return false;
    for (; at < numbers.size(); at += 2) basis.openImages.emplace_back(numbers[at], numbers[at + 1]);
    return true;
}

KeskError IndexStore::MarkLogPlayed(const std::string& logKey) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("INSERT OR REPLACE INTO played_logs(log_key, played) VALUES(?, 1)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, logKey.data(), static_cast<int>(logKey.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "mark log played");
    return KeskError();
}

KeskError IndexStore::IsLogPlayed(const std::string& logKey, bool& played) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("SELECT played FROM played_logs WHERE log_key = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, logKey.data(), static_cast<int>(logKey.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    // A log with no row and a log stored with 0 both read as not played.
    played = rc == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, "read played log");
    return KeskError();
}

KeskError IndexStore::FindView(const std::string& key, ViewEntry& entry, bool& found) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("SELECT number, type, version FROM view_catalog WHERE key = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    // When the key is not in the catalog, entry keeps what the caller had in it, so found must be
    // checked first.
    found = rc == SQLITE_ROW;
    if (found) {
        entry.number = sqlite3_column_int64(stmt, 0);
        entry.type = sqlite3_column_int(stmt, 1);
        entry.version = sqlite3_column_int(stmt, 2);
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, "read view catalog");
    return KeskError();
}

KeskError IndexStore::ViewNumbersOfType(int type, std::vector<int64_t>& numbers) {
    numbers.clear();
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("SELECT number FROM view_catalog WHERE type = ? ORDER BY number", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int(stmt, 1, type);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) numbers.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    // The loop stops on anything but a row, so only SQLITE_DONE proves the list complete. After an
    // error, numbers may hold just a part.
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "read view catalog");
    return KeskError();
}

KeskError IndexStore::HasTable(const std::string& name, bool& has) {
    // Asked of the schema the connection keeps in memory: every open of a view asks it of each of
    // its tables, where a statement would walk the schema table each time.
    const int rc = sqlite3_table_column_metadata(m_db, "main", name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
    // With no column named, the call only tests for the table and answers SQLITE_ERROR when it is
    // absent. Other codes are real failures and leave has unset.
    if (rc != SQLITE_OK && rc != SQLITE_ERROR) return SqlError(IDX_HERE, "look for a table");
    has = rc == SQLITE_OK;
    return KeskError();
}

// Returns the first column of the first row. No row and a NULL both give 0, so a query that must
// tell them apart needs another form.
KeskError IndexStore::QueryInt(const std::string& sql, const std::vector<int64_t>& params, int64_t& value) {
    value = 0;
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    // SQLite numbers parameters from 1, so params[0] goes to the first placeholder.
    for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(stmt, static_cast<int>(i + 1), params[i]);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(IDX_HERE, "query");
    return KeskError();
}

KeskError IndexStore::AddView(const std::string& key, int type, int version, ViewEntry& entry) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("INSERT INTO view_catalog(key, type, version) VALUES(?, ?, ?)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, type);
    sqlite3_bind_int(stmt, 3, version);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "add view to catalog");
    // The insert names no number, so it is taken from the new rowid. FindView reads the same value
    // only if number is the table's rowid alias. It must be read before another insert on this
    // connection.
    entry.number = sqlite3_last_insert_rowid(m_db);
    entry.type = type;
    entry.version = version;
    return KeskError();
}

// An unknown key updates no row and still returns success, so the view must already be in the
// catalog.
KeskError IndexStore::SetViewVersion(const std::string& key, int version) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("UPDATE view_catalog SET version = ? WHERE key = ?", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int(stmt, 1, version);
    sqlite3_bind_text(stmt, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "set view version");
    return KeskError();
}

KeskError IndexStore::IntegrityCheck(std::string& result) { return IntegrityCheckPart("integrity_check", result); }

// Damage is reported through result, not through the returned error: a sound file gives the single
// line "ok", otherwise the problems come one per line. Callers must look at both.
KeskError IndexStore::IntegrityCheckPart(const std::string& pragma, std::string& result) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = Prepare("PRAGMA " + pragma, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    result.clear();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!result.empty()) result += "\n";
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        result += text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return SqlError(IDX_HERE, "integrity check");
    // A damaged file is not read again through this connection by a later reader.
    if (result != "ok") m_failed = true;
    return KeskError();
}

}  // namespace I2
