#include "indexdb/SharedValues.h"

#include <sqlite3.h>

#include "indexdb/IndexStore.h"
#include "indexdb/SqliteBytes.h"

namespace I2 {

namespace {

// What the object keeps learnt, in bytes of values (a value known both ways counts twice), before
// it starts again: a server keeps a table object for every open of every view.
constexpr size_t kMostLearntBytes = size_t{1} << 20;
// Values longer than this are not kept learnt: they are rarely shared, and would crowd out the others.
constexpr size_t kLongestLearntValue = size_t{1} << 12;
constexpr char kValueItself = '\0';

// FNV-1a: stored in the file, so it must not change with the build.
int64_t HashOf(std::string_view value) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : value) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<int64_t>(hash);
}

std::string EncodedId(int64_t id) {
    std::string bytes;
    auto rest = static_cast<uint64_t>(id);
    while (rest >= 0x80) {
        bytes.push_back(static_cast<char>(0x80 | (rest & 0x7f)));
        rest >>= 7;
    }
    bytes.push_back(static_cast<char>(rest));
    return bytes;
}

bool DecodedId(std::string_view bytes, int64_t& id) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i == 9) return false;
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            id = static_cast<int64_t>(value);
            return i + 1 == bytes.size() && id > 0;
        }
    }
    return false;
}

}  // namespace

std::string SharedValues::CreateSql(const std::string& table) {
    const std::string values = TableOf(table);
    return "CREATE TABLE IF NOT EXISTS " + values + " (id INTEGER PRIMARY KEY, hash INTEGER, value BLOB);" +
           "CREATE INDEX IF NOT EXISTS " + values + "_by_hash ON " + values + " (hash);";
}

void SharedValues::Attached(const std::string& table) {
    m_table = TableOf(table);
    m_findSql = "SELECT id, value FROM " + m_table + " WHERE hash = ?1";
    m_addSql = "INSERT INTO " + m_table + " (hash, value) VALUES (?1, ?2)";
    m_readSql = "SELECT value FROM " + m_table + " WHERE id = ?1";
    Forget(0);
}

void SharedValues::Sync(const IndexStore& store) {
    if (store.WriterLineage() != m_lineage) Forget(store.WriterLineage());
}

void SharedValues::Forget(uint64_t lineage) {
    m_lineage = lineage;
    m_ids.clear();
    m_values.clear();
    m_learntBytes = 0;
    m_lastValue.clear();
    m_lastId = 0;
}

void SharedValues::Learn(int64_t id, const std::string& value, bool written) {
    if (value.size() > kLongestLearntValue) return;
    const size_t bytes = written ? 2 * value.size() : value.size();
    if (m_learntBytes + bytes > kMostLearntBytes) {
        m_ids.clear();
        m_values.clear();
        m_learntBytes = 0;
    }
    // Only a writer looks values up by their bytes: a reader keeps them by id alone.
    if (written) m_ids.emplace(value, id);
    m_values.emplace(id, value);
    m_learntBytes += bytes;
}

std::string SharedValues::Stored(IndexStore& store, const std::string& value) {
    if (value.empty()) return std::string();
    Sync(store);
    if (m_lastId != 0 && value == m_lastValue) return EncodedId(m_lastId);
    int64_t id = 0;
    if (IdOf(store, value, id).IsError()) {
        // The row is still written whole: the failure that kept the value row from being written
        // is the connection's, and its own write answers it.
        std::string stored(1, kValueItself);
        return stored.append(value);
    }
    m_lastValue = value;
    m_lastId = id;
    return EncodedId(id);
}

KeskError SharedValues::IdOf(IndexStore& store, const std::string& value, int64_t& id) {
    const auto known = m_ids.find(value);
    if (known != m_ids.end()) {
        id = known->second;
        return KeskError();
    }
    const int64_t hash = HashOf(value);
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.PrepareReading(m_table, m_findSql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, hash);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (ColumnBytes(stmt, 1) != value) continue;
        id = sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
        Learn(id, value, true);
        return KeskError();
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a shared value");
    err = store.PrepareReading(m_table, m_addSql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, hash);
    sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the value is bound without a copy
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "add a shared value");
    id = sqlite3_last_insert_rowid(store.Handle());
    Learn(id, value, true);
    return KeskError();
}

KeskError SharedValues::Read(IndexStore& store, std::string_view stored, std::string& value) {
    if (!stored.empty() && stored[0] == kValueItself) {
        value.assign(stored.substr(1));
        return KeskError();
    }
    int64_t id = 0;
    if (!DecodedId(stored, id)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "A stored value of [%s] refers to no value row",
                                       m_table.c_str());
    }
    Sync(store);
    const auto known = m_values.find(id);
    if (known != m_values.end()) {
        value.assign(known->second);
        return KeskError();
    }
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.PrepareReading(m_table, m_readSql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, id);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) value.assign(ColumnBytes(stmt, 0));
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No value row [%lld] in [%s]", static_cast<long long>(id),
                                       m_table.c_str());
    }
    if (rc != SQLITE_ROW) return store.SqlError(IDX_HERE, "read a shared value");
    Learn(id, value, false);
    return KeskError();
}

}  // namespace I2
