#include "indexdb/GuidKeyBlocks.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

using Pair = GuidKeyBlocks::Pair;

constexpr size_t kHeaderBytes = 13;  // widths, lowest row, count
constexpr unsigned kKeyBytesAtMost = 4;
constexpr unsigned kRowBytesAtMost = 8;

// Asked for every pair a merge writes (the block's widths as it grows).
unsigned BytesFor(uint64_t value) { return static_cast<unsigned>(std::bit_width(value) + 7) / 8; }

// Writes value's low bytes at at, least significant first, and returns the place after them; the
// 8 bytes from at are written (the caller leaves room past the last value), so that a value of
// any width is one store.
char* PutLittleEndian(char* at, uint64_t value, unsigned bytes) {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    std::memcpy(at, &value, sizeof value);
    return at + bytes;
}

uint64_t GetLittleEndian(const unsigned char* at, unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
    return value;
}

// A key's distance above a block's first key: keys are 32-bit, so it fits 4 bytes.
uint64_t KeyOffset(int64_t key, int64_t firstKey) { return static_cast<uint64_t>(key - firstKey); }

// The fields of a block's bytes, once they are known to be a block's.
struct BlockShape {
    unsigned keyBytes = 0;
    unsigned rowBytes = 0;
    uint64_t lowestRow = 0;
    uint64_t count = 0;
    const unsigned char* pairs = nullptr;

    unsigned PairBytes() const { return keyBytes + rowBytes; }
    // Read at every step of a search: a load per width, not a loop over its bytes.
    uint64_t KeyOffsetAt(uint64_t index) const {
        const unsigned char* at = pairs + index * PairBytes();
        switch (keyBytes) {
            case 4:
                return uint64_t{at[0]} | uint64_t{at[1]} << 8 | uint64_t{at[2]} << 16 | uint64_t{at[3]} << 24;
            case 3:
                return uint64_t{at[0]} | uint64_t{at[1]} << 8 | uint64_t{at[2]} << 16;
            case 2:
                return uint64_t{at[0]} | uint64_t{at[1]} << 8;
            case 1:
                return at[0];
            default:
                return 0;
        }
    }
    uint64_t RowAt(uint64_t index) const {
        return lowestRow + GetLittleEndian(pairs + index * PairBytes() + keyBytes, rowBytes);
    }
};

// Reads a block's header; false when the bytes are not a block's (a damaged file): the widths out of
// range, or the size not that of its count of pairs.
bool ShapeOf(const void* block, size_t size, BlockShape& shape) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (bytes == nullptr || size < kHeaderBytes) return false;
    shape.keyBytes = bytes[0] >> 4;
    shape.rowBytes = bytes[0] & 0x0f;
    if (shape.keyBytes > kKeyBytesAtMost || shape.rowBytes > kRowBytesAtMost) return false;
    shape.lowestRow = GetLittleEndian(bytes + 1, 8);
    shape.count = GetLittleEndian(bytes + 9, 4);
    shape.pairs = bytes + kHeaderBytes;
    return shape.count > 0 && (size - kHeaderBytes) == shape.count * shape.PairBytes();
}

// The bytes count pairs take in one block.
size_t EncodedSize(const Pair* pairs, size_t count) {
    uint64_t lowest = UINT64_MAX, highest = 0;
    for (size_t i = 0; i < count; ++i) {
        lowest = std::min(lowest, pairs[i].row);
        highest = std::max(highest, pairs[i].row);
    }
    const unsigned pairBytes = BytesFor(KeyOffset(pairs[count - 1].key, pairs[0].key)) + BytesFor(highest - lowest);
    return kHeaderBytes + count * pairBytes;
}

// Cuts a sorted stream of pairs into blocks of about a target size, never between two pairs of one
// key, and keeps each block's bytes. A key with more pairs than a block holds (a node's GUID that
// many nodes carry) takes a block of its own, so that the keys beside it stay in blocks of their
// size. A stream comes in runs, each ending where a block that stays as it is begins (EndRun): a
// run's last block may be small, and is then joined to the one before it, so that merges of few
// pairs leave no crumbs of blocks behind.
class BlockWriter {
public:
    BlockWriter(size_t target, size_t joinedAtMost) : m_target(target), m_joinedAtMost(joinedAtMost) {}

    // REQUIRES: pair is not below the pair added last.
    void Add(const Pair& pair) {
        if (m_added && pair == m_last) return;  // merged already, or twice in the batch
        m_added = true;
        m_last = pair;
        if (!m_current.empty() && SizeWith(pair) > m_target) {
            if (pair.key != m_current.back().key) {
                Cut();
            } else if (m_keyStart > 0) {
                CutBeforeKey();
            }
        }
        if (m_current.empty()) {
            m_lowestRow = pair.row;
            m_highestRow = pair.row;
        }
        if (m_current.empty() || pair.key != m_current.back().key) m_keyStart = m_current.size();
        m_lowestRow = std::min(m_lowestRow, pair.row);
        m_highestRow = std::max(m_highestRow, pair.row);
        m_current.push_back(pair);
    }
    void EndRun() {
        if (!m_current.empty() && !m_previous.empty() &&
            EncodedSize(m_current.data(), m_current.size()) < m_target / 2) {
            const size_t joined = m_previous.size();
            m_previous.insert(m_previous.end(), m_current.begin(), m_current.end());
            if (EncodedSize(m_previous.data(), m_previous.size()) <= m_joinedAtMost) {
                m_current.clear();
            } else {
                m_previous.resize(joined);
            }
        }
        Keep(m_previous);
        Keep(m_current);
    }
    // The blocks made: first key, bytes.
    std::vector<std::pair<int64_t, std::string>>& Made() { return m_made; }

private:
    size_t SizeWith(const Pair& pair) const {
        const unsigned pairBytes = BytesFor(KeyOffset(pair.key, m_current.front().key)) +
                                   BytesFor(std::max(m_highestRow, pair.row) - std::min(m_lowestRow, pair.row));
        return kHeaderBytes + (m_current.size() + 1) * pairBytes;
    }
    void Cut() {
        Keep(m_previous);
        m_previous.swap(m_current);
    }
    // The pairs before the last key's make a block; the key's go on in one of their own.
    void CutBeforeKey() {
        Keep(m_previous);
        const auto keyStart = m_current.begin() + static_cast<std::ptrdiff_t>(m_keyStart);
        m_previous.assign(m_current.begin(), keyStart);
        m_current.erase(m_current.begin(), keyStart);
        m_keyStart = 0;
        m_lowestRow = UINT64_MAX;
        m_highestRow = 0;
        for (const Pair& pair : m_current) {
            m_lowestRow = std::min(m_lowestRow, pair.row);
            m_highestRow = std::max(m_highestRow, pair.row);
        }
    }
    void Keep(std::vector<Pair>& pairs) {
        if (pairs.empty()) return;
        m_made.emplace_back(pairs.front().key, std::string());
        GuidKeyBlocks::Encode(pairs.data(), pairs.size(), m_made.back().second);
        pairs.clear();
    }

    const size_t m_target;
    const size_t m_joinedAtMost;
    std::vector<Pair> m_previous;  // a whole block, kept back so that a small last one may join it
    std::vector<Pair> m_current;
    uint64_t m_lowestRow = 0;   // of m_current
    uint64_t m_highestRow = 0;  // of m_current
    size_t m_keyStart = 0;      // where the pairs of m_current's last key begin in it
    bool m_added = false;
    Pair m_last{0, 0};
    std::vector<std::pair<int64_t, std::string>> m_made;
};

// A search copies its block out of the page (SQLite hands a statement's blob columns over as its
// own copies): a block small enough for the connection's lookaside memory (slots of 1,200 bytes)
// costs the search no allocation and a short copy, where a block of a quarter page cost it a
// malloc, a free and a 4 KB copy, more than the rest of the search. A run's small last block is
// joined to the one before up to the larger size.
constexpr size_t kTargetBlockBytes = 800;
constexpr size_t kJoinedBlockBytesAtMost = 1180;

Pair PairOf(const SortedRowBatch::Row& row) {
    return {static_cast<int64_t>(row.high ^ (uint64_t{1} << 63)), static_cast<uint64_t>(row.row)};
}

bool Precedes(const Pair& a, const Pair& b) { return a.key < b.key || (a.key == b.key && a.row < b.row); }

// Steps stmt (first_key, pairs) to its next block, copied into key and block (the statement moves
// on before the block is read); SQLITE_ROW when there is one.
int StepToBlock(sqlite3_stmt* stmt, int64_t& key, std::string& block) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return rc;
    key = sqlite3_column_int64(stmt, 0);
    const void* bytes = sqlite3_column_blob(stmt, 1);
    block.assign(bytes == nullptr ? "" : static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
    return rc;
}

KeskError Damaged(const std::string& blocks, int64_t firstKey) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Damaged block [%lld] of the merged GUIDs in [%s]",
                                   static_cast<long long>(firstKey), blocks.c_str());
}

// Replaces the blocks of table whose first keys are replaced with the blocks made.
KeskError WriteBlocks(IndexStore& store, const std::string& table, const std::vector<int64_t>& replaced,
                      const std::vector<std::pair<int64_t, std::string>>& made) {
    const std::string blocks = GuidKeyBlocks::TableOf(table);
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("DELETE FROM " + blocks + " WHERE first_key = ?1", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (int64_t key : replaced) {
        sqlite3_bind_int64(stmt, 1, key);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "replace merged GUIDs");
    }
    err = store.Prepare("INSERT INTO " + blocks + " (first_key, pairs) VALUES (?1, ?2)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (const auto& [key, block] : made) {
        sqlite3_bind_int64(stmt, 1, key);
        sqlite3_bind_blob(stmt, 2, block.data(), static_cast<int>(block.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            sqlite3_clear_bindings(stmt);
            return store.SqlError(IDX_HERE, "merge GUIDs");
        }
    }
    sqlite3_clear_bindings(stmt);  // the blocks go with the caller's scope
    return KeskError();
}

}  // namespace

std::string GuidKeyBlocks::CreateSql(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + TableOf(table) + " (first_key INTEGER PRIMARY KEY, pairs BLOB NOT NULL);";
}

KeskError GuidKeyBlocks::Kept(IndexStore& store, const std::string& table, bool& kept) {
    kept = false;
    const std::string blocks = TableOf(table);
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, blocks.data(), static_cast<int>(blocks.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // the name is bound without a copy
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a table of merged GUIDs");
    kept = rc == SQLITE_ROW;
    return KeskError();
}

std::string GuidKeyBlocks::FindSql(const std::string& table) {
    return "SELECT first_key, pairs FROM " + TableOf(table) + " WHERE first_key <= ?1 ORDER BY first_key DESC LIMIT 1";
}

KeskError GuidKeyBlocks::Find(IndexStore& store, const std::string& blocks, const std::string& sql, int64_t key,
                              std::vector<uint64_t>& rows) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.PrepareReading(blocks, sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, key);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        // Read in place: the block lies on its page, not copied.
        const int64_t firstKey = sqlite3_column_int64(stmt, 0);
        const void* block = sqlite3_column_blob(stmt, 1);
        const bool sound = RowsOfKey(firstKey, block, static_cast<size_t>(sqlite3_column_bytes(stmt, 1)), key, rows);
        sqlite3_reset(stmt);
        if (!sound) return Damaged(blocks, firstKey).Push(IDX_HERE);
        return KeskError();
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a GUID");
    return KeskError();  // a key below every block has no pair
}

KeskError GuidKeyBlocks::Merge(IndexStore& store, const std::string& table, const SortedRowBatch& batch) {
    const SortedRowBatch::Rows& rows = batch.GetRows();
    if (rows.empty()) return KeskError();
    const std::string blocks = TableOf(table);
    // The first block the batch reaches: the one its lowest key falls in, or the first block when
    // that key lies below every block.
    int64_t start = 0;
    KeskError err = store.QueryInt("SELECT ifnull((SELECT first_key FROM " + blocks +
                             " WHERE first_key <= ?1 ORDER BY first_key DESC LIMIT 1), ?1)",
                         {PairOf(rows.front()).key}, start);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare("SELECT first_key, pairs FROM " + blocks + " WHERE first_key >= ?1 ORDER BY first_key", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, start);

    BlockWriter writer(kTargetBlockBytes, kJoinedBlockBytesAtMost);
    std::vector<int64_t> replaced;
    std::vector<Pair> old;
    int64_t key = 0, followingKey = 0;
    std::string block, following;
    int rc = StepToBlock(stmt, key, block);
    size_t next = 0;
    while (next < rows.size() && rc == SQLITE_ROW) {
        // The block covers the keys up to the following block's; the last block, every key above.
        const int followingStep = StepToBlock(stmt, followingKey, following);
        if (followingStep != SQLITE_ROW && followingStep != SQLITE_DONE) {
            rc = followingStep;
            break;
        }
        const bool last = followingStep == SQLITE_DONE;
        const auto within = [&](size_t at) { return at < rows.size() && (last || PairOf(rows[at]).key < followingKey); };
        if (within(next)) {
            old.clear();
            if (!Decode(key, block.data(), block.size(), old)) {
                sqlite3_reset(stmt);
                return Damaged(blocks, key).Push(IDX_HERE);
            }
            size_t at = 0;
            while (at < old.size() || within(next)) {
                if (at < old.size() && (!within(next) || !Precedes(PairOf(rows[next]), old[at]))) {
                    writer.Add(old[at++]);
                } else {
                    writer.Add(PairOf(rows[next++]));
                }
            }
            replaced.push_back(key);
        } else {
            writer.EndRun();  // the block stays: the blocks made so far end before it
        }
        key = followingKey;
        block.swap(following);
        rc = followingStep;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read merged GUIDs");
    // Past every block (or none yet): the rest make blocks of their own.
    for (; next < rows.size(); ++next) writer.Add(PairOf(rows[next]));
    writer.EndRun();
    err = WriteBlocks(store, table, replaced, writer.Made());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void GuidKeyBlocks::Encode(const Pair* pairs, size_t count, std::string& block) {
    uint64_t lowest = UINT64_MAX, highest = 0;
    for (size_t i = 0; i < count; ++i) {
        lowest = std::min(lowest, pairs[i].row);
        highest = std::max(highest, pairs[i].row);
    }
    const int64_t firstKey = pairs[0].key;
    const unsigned keyBytes = BytesFor(KeyOffset(pairs[count - 1].key, firstKey));
    const unsigned rowBytes = BytesFor(highest - lowest);
    // Sized once and written in place (with room for the last value's whole word): a merge
    // encodes every pair of the blocks it reaches.
    const size_t size = kHeaderBytes + count * (keyBytes + rowBytes);
    block.resize(size + sizeof(uint64_t));
    char* at = block.data();
    *at++ = static_cast<char>(keyBytes << 4 | rowBytes);
    at = PutLittleEndian(at, lowest, 8);
    at = PutLittleEndian(at, count, 4);
    for (size_t i = 0; i < count; ++i) {
        at = PutLittleEndian(at, KeyOffset(pairs[i].key, firstKey), keyBytes);
        at = PutLittleEndian(at, pairs[i].row - lowest, rowBytes);
    }
    block.resize(size);
}

bool GuidKeyBlocks::Decode(int64_t firstKey, const void* block, size_t size, std::vector<Pair>& pairs) {
    BlockShape shape;
    if (!ShapeOf(block, size, shape)) return false;
    pairs.reserve(pairs.size() + shape.count);
    for (uint64_t i = 0; i < shape.count; ++i) {
        pairs.push_back({firstKey + static_cast<int64_t>(shape.KeyOffsetAt(i)), shape.RowAt(i)});
    }
    return true;
}

KeskError GuidKeyBlocks::ForEachBlockKeys(IndexStore& store, const std::string& blocks,
                                          const std::function<void(const std::vector<int64_t>& keys)>& take) {
    sqlite3_stmt* stmt = nullptr;
    KeskError err =
        store.PrepareReading(blocks, "SELECT first_key, pairs FROM " + blocks + " ORDER BY first_key", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::vector<int64_t> keys;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int64_t firstKey = sqlite3_column_int64(stmt, 0);
        BlockShape shape;
        if (!ShapeOf(sqlite3_column_blob(stmt, 1), static_cast<size_t>(sqlite3_column_bytes(stmt, 1)), shape)) {
            sqlite3_reset(stmt);
            return Damaged(blocks, firstKey).Push(IDX_HERE);
        }
        keys.resize(shape.count);
        for (uint64_t i = 0; i < shape.count; ++i) keys[i] = firstKey + static_cast<int64_t>(shape.KeyOffsetAt(i));
        take(keys);
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read the merged GUID blocks");
    return KeskError();
}

bool GuidKeyBlocks::RowsOfKey(int64_t firstKey, const void* block, size_t size, int64_t key,
                              std::vector<uint64_t>& rows) {
    BlockShape shape;
    if (!ShapeOf(block, size, shape)) return false;
    if (key < firstKey) return true;
    const uint64_t offset = KeyOffset(key, firstKey);
    if (BytesFor(offset) > shape.keyBytes) return true;  // beyond every key the block can hold
    // The first pair of the key: pairs are in key order.
    uint64_t low = 0, high = shape.count;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (shape.KeyOffsetAt(middle) < offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    for (; low < shape.count && shape.KeyOffsetAt(low) == offset; ++low) rows.push_back(shape.RowAt(low));
    return true;
}

}  // namespace I2
