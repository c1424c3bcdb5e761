#include "indexdb/TVarlenSortCache.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>

#include "base/BigEndian.h"
#include "indexdb/SpareBuffers.h"

namespace I2 {

namespace {

std::atomic<uint64_t> g_spillFileCounter{0};

// Keeps names safe as file names: letters, digits, '_' and '-' only.
std::string SanitizeName(const std::string& name) {
    std::string safe;
    for (char c : name) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return safe.empty() ? "sortcache" : safe.substr(0, 100);
}

void AppendBigEndian(std::string& key, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) key += static_cast<char>((value >> shift) & 0xFF);
}

// Each byte's fold, taken once from std::tolower: a sort folds every byte of every name. Only a
// zero byte folds to zero.
const std::array<char, 256>& FoldedBytes() {
    static const std::array<char, 256> folded = [] {
        std::array<char, 256> table{};
        for (int c = 0; c < 256; ++c) table[static_cast<size_t>(c)] = static_cast<char>(std::tolower(c));
        return table;
    }();
    return folded;
}

// Whether FoldedBytes folds exactly the ASCII capitals, as the C locale does: eight bytes are
// then folded at once (FoldAsciiCapitals), else byte by byte through the table.
bool FoldsAsciiCapitalsAlone() {
    static const bool ascii = [] {
        const std::array<char, 256>& folded = FoldedBytes();
        for (int c = 0; c < 256; ++c) {
            const int expected = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
            if (static_cast<unsigned char>(folded[static_cast<size_t>(c)]) != expected) return false;
        }
        return true;
    }();
    return ascii;
}

// The eight bytes of word with 'A' to 'Z' made lower case and every other byte left as it is.
uint64_t FoldAsciiCapitals(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const uint64_t low = word & ~kHighBits;
    // A byte's high bit is set when its low seven bits reach 'A', and again when they pass 'Z'.
    const uint64_t fromA = low + (0x80 - 'A') * kOnes;
    const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t capitals = fromA & ~pastZ & ~word & kHighBits;
    return word | capitals >> 2;  // 0x80 >> 2 is the case bit
}

}  // namespace

int TVarlenSortCache::CompareIgnoreCase(std::string_view a, std::string_view b) {
    // A key holds the first (length modulo 65536) bytes, folded; its zero bytes are escaped so as
    // to keep the order of the folded texts, a shorter text first.
    a = a.substr(0, static_cast<uint16_t>(a.size()));
    b = b.substr(0, static_cast<uint16_t>(b.size()));
    const std::array<char, 256>& folded = FoldedBytes();
    const size_t common = std::min(a.size(), b.size());
    // Bytes equal as they are are equal folded: the common prefix (long among the names of one
    // folder) is passed over a word at a time, and folding starts at the first byte that differs.
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= common; i += sizeof(uint64_t)) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a.data() + i, sizeof(x));
        std::memcpy(&y, b.data() + i, sizeof(y));
        if (x != y) break;
    }
    for (; i < common; ++i) {
        const auto x = static_cast<unsigned char>(folded[static_cast<unsigned char>(a[i])]);
        const auto y = static_cast<unsigned char>(folded[static_cast<unsigned char>(b[i])]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

uint64_t TVarlenSortCache::IgnoreCasePrefixKey(std::string_view text) {
    text = text.substr(0, static_cast<uint16_t>(text.size()));
    // A shorter text pads with zero bytes, which sort below every other byte: where its key
    // differs from a longer text's, the longer one holds a byte other than zero there, and
    // CompareIgnoreCase too puts the shorter first. A zero byte folds to zero, so the padding is
    // folded with the rest, in a loop of fixed length.
    unsigned char bytes[sizeof(uint64_t)] = {};
    if (!text.empty()) std::memcpy(bytes, text.data(), std::min(text.size(), sizeof(bytes)));
    if (FoldsAsciiCapitalsAlone()) return FoldAsciiCapitals(ReadBigEndian64(bytes));
    const std::array<char, 256>& folded = FoldedBytes();
    uint64_t key = 0;
    for (const unsigned char byte : bytes) key = key << 8 | static_cast<unsigned char>(folded[byte]);
    return key;
}

TVarlenSortCache::~TVarlenSortCache() { DiscardRecords(); }

void TVarlenSortCache::DiscardRecords() {
    if (m_reader) sqlite3_finalize(m_reader);
    if (m_insert) sqlite3_finalize(m_insert);
    m_reader = nullptr;
    m_insert = nullptr;
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        std::error_code ec;
        std::filesystem::remove(m_file, ec);  // best effort: the file is ours and temporary
    }
    // The room stays touched for the next sort.
    SpareBuffers<std::vector<Record>>::Give(m_memory);
    SpareBuffers<std::string>::Give(m_arena);
    m_keyStart = 0;
    m_count = 0;
    m_sorted = false;
    m_orderedPlaces = 0;
    m_readPosition = 0;
}

namespace {
thread_local int g_failNextInitialize = 0;
std::atomic<TVarlenSortCache::RelativeDirResolver> g_relativeDirResolver{nullptr};

bool IsAbsolute(const std::string& dir) { return !dir.empty() && dir.front() == '/'; }
}  // namespace

void TVarlenSortCache::FailNextInitializeForTests(int code) { g_failNextInitialize = code; }

void TVarlenSortCache::SetRelativeDirResolver(RelativeDirResolver resolver) { g_relativeDirResolver.store(resolver); }

int TVarlenSortCache::Initialize(uint32_t keyParts, uint32_t valueSize, const std::string& name,
                                 const std::string& dir, bool ascending, bool, IdxSortProgressCallback* progress) {
    if (g_failNextInitialize != 0) return std::exchange(g_failNextInitialize, 0);
    if (keyParts == 0 || valueSize == 0) return 22;
    // A sort starts empty: a cache used again does not carry its last sort's records into this one.
    DiscardRecords();
    m_keyParts = keyParts;
    m_valueSize = valueSize;
    m_name = SanitizeName(name);
    const RelativeDirResolver resolver = g_relativeDirResolver.load();
    if (IsAbsolute(dir)) {
        m_dir = dir;
    } else if (resolver != nullptr) {
        m_dir = resolver(dir);
    } else {
        m_dir = dir.empty() ? "." : dir;
    }
    m_ascending = ascending;
    m_progress = progress;
    PrepareKey();
    return 0;
}

void TVarlenSortCache::CopySettingsFrom(const TVarlenSortCache& other) {
    m_keyParts = other.m_keyParts;
    m_valueSize = other.m_valueSize;
    m_name = other.m_name;
    m_dir = other.m_dir;
    m_ascending = other.m_ascending;
    m_progress = other.m_progress;
    m_memoryLimit = other.m_memoryLimit;
    PrepareKey();
}

void TVarlenSortCache::Reserve(size_t records) {
    records = std::min(records, m_memoryLimit);
    if (m_memory.capacity() == 0) m_memory = SpareBuffers<std::vector<Record>>::Take();
    if (m_arena.empty() && m_arena.capacity() < SpareBuffers<std::string>::kLeastBytes) {
        m_arena = SpareBuffers<std::string>::Take();
    }
    m_memory.reserve(records);
    // A key of some 24 bytes is a guess: a longer one only grows the buffer as before.
    m_arena.reserve(records * (24 + m_valueSize));
}

void TVarlenSortCache::AddFieldToKey(uint16_t value) {
    AppendBigEndian(m_arena, value, 2);
    ++m_partsAdded;
}

void TVarlenSortCache::AddFieldToKey(uint32_t value) {
    AppendBigEndian(m_arena, value, 4);
    ++m_partsAdded;
}

void TVarlenSortCache::AddFieldToKey(uint64_t value) {
    AppendBigEndian(m_arena, value, 8);
    ++m_partsAdded;
}

void TVarlenSortCache::AddFieldToKey(const std::string& text, uint16_t width) {
    const size_t kept = std::min<size_t>(text.size(), width);
    m_arena.append(text, 0, kept);
    m_arena.append(width - kept, '\0');
    ++m_partsAdded;
}

void TVarlenSortCache::AddFieldToKey_IgnoreCase(std::string_view text, uint16_t width) {
    // The text cut or padded with zero bytes to width, folded. A text of any length must compare
    // before every longer text it begins, whatever parts follow either: each zero byte is written
    // as 00 FF and the text ends with 00 00, which sorts below any byte a longer text continues with.
    const size_t kept = std::min<size_t>(text.size(), width);
    const std::array<char, 256>& kFolded = FoldedBytes();
    // The part's room taken at once, zeros: the folded text, a 00 FF per byte of padding, 00 00.
    const size_t pads = width - kept;
    const size_t start = m_arena.size();
    m_arena.resize(start + kept + 2 * pads + 2);
    char* out = m_arena.data() + start;
    // Folded and looked at for zero bytes in one pass over the text.
    bool hasZero = false;
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        hasZero |= c == 0;
        out[i] = kFolded[c];
    }
    for (size_t i = 0; i < pads; ++i) out[kept + 2 * i + 1] = '\xFF';
    if (hasZero) {
        // Rare: zero bytes inside the text, each written as 00 FF.
        std::string escaped;
        for (size_t i = 0; i < kept; ++i) {
            escaped += out[i];
            if (out[i] == '\0') escaped += '\xFF';
        }
        m_arena.replace(start, kept, escaped);
    }
    ++m_partsAdded;
}

KeskError TVarlenSortCache::TooManyParts() { return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to finish key"); }

int TVarlenSortCache::StoreCurrentKeywithVal(const void* value) {
    if (m_partsAdded > m_keyParts || value == nullptr) return 22;
    // The key was built in place, after the records stored before it; its value follows it.
    const size_t keySize = m_arena.size() - m_keyStart;
    // The key's first 8 bytes as a big-endian number, zeros past its end.
    char head[8] = {};
    std::memcpy(head, m_arena.data() + m_keyStart, std::min(keySize, sizeof head));
    const uint64_t prefix = ReadBigEndian64(head);
    m_memory.push_back(Record{prefix, m_keyStart, m_count, static_cast<uint32_t>(keySize)});
    m_arena.append(static_cast<const char*>(value), m_valueSize);
    m_keyStart = m_arena.size();
    ++m_count;
    m_sorted = false;
    // The next key starts empty, at the end of the room.
    m_partsAdded = 0;
    if (m_progress && m_count % 10000 == 0) m_progress->OnProgress(m_count);
    if (m_memory.size() >= m_memoryLimit) return Spill();
    return 0;
}

int TVarlenSortCache::OpenSpillFile() {
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    m_file = (std::filesystem::path(m_dir) / (m_name + "_" + std::to_string(getpid()) + "_" +
                                              std::to_string(g_spillFileCounter++) + ".sortcache"))
                 .string();
    std::filesystem::remove(m_file, ec);
    if (sqlite3_open_v2(m_file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        return kFailed;
    }
    // A spill file never outlives its process, so it needs no journal and no syncs.
    const char* schema =
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        "CREATE TABLE records (key BLOB NOT NULL, seq INTEGER NOT NULL, val BLOB NOT NULL);";
    if (sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return kFailed;
    if (sqlite3_prepare_v2(m_db, "INSERT INTO records(key, seq, val) VALUES(?, ?, ?)", -1, &m_insert, nullptr) !=
        SQLITE_OK) {
        return kFailed;
    }
    return 0;
}

int TVarlenSortCache::Spill() {
    if (m_memory.empty()) return 0;
    if (m_db == nullptr && OpenSpillFile() != 0) return kFailed;
    if (m_reader) {
        sqlite3_finalize(m_reader);
        m_reader = nullptr;
    }
    if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return kFailed;
    for (const Record& record : m_memory) {
        const char* key = m_arena.data() + record.at;
        sqlite3_bind_blob(m_insert, 1, key, static_cast<int>(record.keySize), SQLITE_STATIC);
        sqlite3_bind_int64(m_insert, 2, static_cast<int64_t>(record.sequence));
        sqlite3_bind_blob(m_insert, 3, key + record.keySize, static_cast<int>(m_valueSize), SQLITE_STATIC);
        int rc = sqlite3_step(m_insert);
        sqlite3_reset(m_insert);
        if (rc != SQLITE_DONE) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            return kFailed;
        }
    }
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return kFailed;
    m_memory.clear();
    m_arena.clear();
    m_keyStart = 0;
    return 0;
}

bool TVarlenSortCache::Before(const char* arena, bool ascending, const Record& a, const Record& b) {
    // Bytewise, a key before every longer key it begins (as std::string compares).
    const Record& first = ascending ? a : b;
    const Record& second = ascending ? b : a;
    // Different prefixes decide alone: a key ending inside them has zeros after its end, which
    // come before whatever byte a longer key has there, or ties with its zero and differs later.
    if (first.prefix != second.prefix) return first.prefix < second.prefix;
    const int order = std::memcmp(arena + first.at, arena + second.at, std::min(first.keySize, second.keySize));
    if (order != 0) return order < 0;
    if (first.keySize != second.keySize) return first.keySize < second.keySize;
    return a.sequence < b.sequence;
}

void TVarlenSortCache::Order(Record* first, Record* middle, Record* last, const char* arena, bool ascending) {
    // The prefixes decide most comparisons; equal keys keep their store order in both directions
    // (Before), so the order is total and a partial sort puts in its first places exactly what a
    // whole sort does. The direction is chosen once, outside the comparisons.
    const auto order = [first, middle, last](auto before) {
        if (middle == last) {
            std::sort(first, last, before);
        } else {
            std::partial_sort(first, middle, last, before);
        }
    };
    if (ascending) {
        order([arena](const Record& a, const Record& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : Before(arena, true, a, b);
        });
    } else {
        order([arena](const Record& a, const Record& b) {
            return a.prefix != b.prefix ? a.prefix > b.prefix : Before(arena, false, a, b);
        });
    }
}

int TVarlenSortCache::Close(bool) { return CloseFirst(UINT64_MAX); }

int TVarlenSortCache::CloseFirst(uint64_t places) {
    if (m_db != nullptr) {
        if (Spill() != 0) return kFailed;
        m_sorted = true;
        m_orderedPlaces = m_count;
        return 0;
    }
    // A partial order pays for itself only when it leaves most records out: ordering the rest
    // later costs a sort of its own.
    if (places > m_memory.size() / 4) places = m_memory.size();
    if (!m_sorted || m_orderedPlaces < places) {
        // Sorted in place: a list of positions to sort and a sorted copy would be fresh memory of
        // the records' size again, whose first touch costs more than moving whole records does.
        Record* first = m_memory.data();
        Order(first, first + places, first + m_memory.size(), m_arena.data(), m_ascending);
        m_orderedPlaces = places;
    }
    m_sorted = true;
    return 0;
}

// The records a CloseFirst left out of order, kept with their keys and values until a reader
// needs their order. The room goes back to the spare buffers when done with, for the next sort.
class TVarlenSortCache::RecordsOrder : public ResultSet::LaterOrder {
public:
    RecordsOrder(std::vector<Record>&& records, std::string&& arena, size_t from, bool ascending, size_t idBytes)
        : m_records(std::move(records)),
          m_arena(std::move(arena)),
          m_from(from),
          m_ascending(ascending),
          m_idBytes(idBytes) {}
    ~RecordsOrder() override {
        SpareBuffers<std::vector<Record>>::Give(m_records);
        SpareBuffers<std::string>::Give(m_arena);
    }
    RecordsOrder(const RecordsOrder&) = delete;
    RecordsOrder& operator=(const RecordsOrder&) = delete;

    void Finish(std::span<uint64_t> rest) override {
        Record* end = m_records.data() + m_records.size();
        Order(m_records.data() + m_from, end, end, m_arena.data(), m_ascending);
        const size_t count = std::min(rest.size(), m_records.size() - m_from);
        for (size_t i = 0; i < count; ++i) {
            const Record& record = m_records[m_from + i];
            rest[i] = 0;
            std::memcpy(&rest[i], m_arena.data() + record.at + record.keySize, m_idBytes);
        }
    }

private:
    std::vector<Record> m_records;
    std::string m_arena;
    size_t m_from;
    bool m_ascending;
    size_t m_idBytes;  // of a value, read as its id
};

std::unique_ptr<ResultSet::LaterOrder> TVarlenSortCache::TakeLaterOrder() {
    if (!m_sorted || m_db != nullptr || m_orderedPlaces >= m_memory.size()) return nullptr;
    auto order = std::make_unique<RecordsOrder>(std::move(m_memory), std::move(m_arena),
                                                static_cast<size_t>(m_orderedPlaces), m_ascending,
                                                std::min<size_t>(m_valueSize, sizeof(uint64_t)));
    m_memory.clear();
    m_arena.clear();
    m_keyStart = 0;
    m_count = 0;
    m_sorted = false;
    m_orderedPlaces = 0;
    m_readPosition = 0;
    PrepareKey();
    return order;
}

int TVarlenSortCache::ReadAt(uint64_t position, std::string* key, void* value) {
    if (!m_sorted) return kFailed;
    if (m_db == nullptr) {
        if (position >= m_memory.size()) return kNoMoreRecords;
        const Record& record = m_memory[position];
        const char* at = m_arena.data() + record.at;
        if (key) key->assign(at, record.keySize);
        std::memcpy(value, at + record.keySize, m_valueSize);
        m_readPosition = position + 1;
        return 0;
    }
    if (m_reader == nullptr || position != m_readPosition) {
        if (m_reader) sqlite3_finalize(m_reader);
        m_reader = nullptr;
        std::string sql = std::string("SELECT key, val FROM records ORDER BY key ") + (m_ascending ? "ASC" : "DESC") +
                          ", seq ASC LIMIT -1 OFFSET " + std::to_string(position);
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &m_reader, nullptr) != SQLITE_OK) return kFailed;
    }
    int rc = sqlite3_step(m_reader);
    if (rc == SQLITE_DONE) return kNoMoreRecords;
    if (rc != SQLITE_ROW) return kFailed;
    if (key) {
        key->assign(static_cast<const char*>(sqlite3_column_blob(m_reader, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(m_reader, 0)));
    }
    const void* data = sqlite3_column_blob(m_reader, 1);
    if (data == nullptr || sqlite3_column_bytes(m_reader, 1) != static_cast<int>(m_valueSize)) return kFailed;
    std::memcpy(value, data, m_valueSize);
    m_readPosition = position + 1;
    return 0;
}

int TVarlenSortCache::GetFirstVal(uint64_t start, int, void* value, bool) { return ReadAt(start, nullptr, value); }

int TVarlenSortCache::GetNextVal(int, void* value, bool) { return ReadAt(m_readPosition, nullptr, value); }

int TVarlenSortCache::AddIdsTo(ResultSet& set) {
    if (!m_sorted) return kFailed;
    // A value narrower than an id reads as the id of its bytes.
    const size_t idBytes = std::min<size_t>(m_valueSize, sizeof(uint64_t));
    if (m_db == nullptr) {
        for (const Record& record : m_memory) {
            uint64_t id = 0;
            std::memcpy(&id, m_arena.data() + record.at + record.keySize, idBytes);
            set.Add(id);
        }
        m_readPosition = m_memory.size();
        return 0;
    }
    std::vector<unsigned char> value(m_valueSize);
    int ret = ReadAt(0, nullptr, value.data());
    for (; ret == 0; ret = ReadAt(m_readPosition, nullptr, value.data())) {
        uint64_t id = 0;
        std::memcpy(&id, value.data(), idBytes);
        set.Add(id);
    }
    return ret == kNoMoreRecords ? 0 : ret;
}

int TVarlenSortCache::FirstPair(std::string& key, std::string& value) {
    value.resize(m_valueSize);
    return ReadAt(0, &key, value.data());
}

int TVarlenSortCache::NextPair(std::string& key, std::string& value) {
    value.resize(m_valueSize);
    return ReadAt(m_readPosition, &key, value.data());
}

}  // namespace I2
