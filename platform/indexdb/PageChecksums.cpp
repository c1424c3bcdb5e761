#include "indexdb/PageChecksums.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/EvDebug.h"
#include "indexdb/ForwardingVfs.h"

namespace I2 {
namespace PageChecksums {

namespace {

// The layout of the files, as SQLite's file format gives it.
constexpr int kHeaderBytes = 100;  // the database header, at the start of page 1
const char kHeaderMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
constexpr int kPageSizeAt = 16;                  // 2 bytes, big-endian; 1 stands for 65536
constexpr int kReserveAt = 20;
constexpr int64_t kLogHeaderBytes = 32;
constexpr int64_t kFrameHeaderBytes = 24;
constexpr int kFrameChecksumAt = 16;       // in a frame header: two 32-bit words, big-endian
constexpr int kLogHeaderChecksumAt = 24;   // in the log header: the chain's start, the same way
constexpr uint32_t kLogMagicBigEndian = 0x377f0683;
// The file control by which DamageMet asks the main file; SQLite hands opcodes it does not know to
// the file, and keeps its own well below this one.
constexpr int kDamageMetControl = 0x49445801;

uint64_t Word(const unsigned char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}
uint32_t Get32(const unsigned char* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}
void Put32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

enum class Kind { kDatabase, kLog, kOther };

// What the layer knows of one open file.
struct FileState {
    Kind kind = Kind::kOther;
    const char* name = nullptr;  // SQLite keeps it until the file is closed
    // Of a database: whether its pages carry checksums, and its page size, both from its header.
    bool checked = false;
    int pageBytes = 0;
    // Of a log: its database's state (the log is closed before its database).
    FileState* database = nullptr;
    // Of a database: the pages this connection checked since the process last wrote an index file.
    std::vector<uint64_t> verified;
    uint64_t verifiedAt = 0;  // the write count they were checked at
    // Of a database: a page of it, or a frame of its log, failed its check on this connection.
    bool damageMet = false;
    // Of a new database: the writes (offset, bytes) made before its header was written. A file
    // larger than its connection's page cache has pages spilled to it long before the first page,
    // which says whether the pages carry checksums, is written at the commit: they are sealed then.
    std::vector<std::pair<int64_t, int>> writesBeforeHeader;
};

// A connection's file as SQLite sees it: ours first, the file of the layer below right after.
struct CheckedFile {
    sqlite3_file base;
    FileState* state;  // owned; null for files that are neither a database nor its log
};

sqlite3_file* Below(sqlite3_file* file) { return BelowFile<CheckedFile>(file); }
FileState* StateOf(sqlite3_file* file) { return reinterpret_cast<CheckedFile*>(file)->state; }

sqlite3_vfs* g_below = nullptr;  // set once by Install
sqlite3_vfs g_vfs;
// Writes to the database files of the process, counted: a page checked before the last one may
// have changed since.
std::atomic<uint64_t> g_writes{1};

// Takes what a database header says of the file's pages, as SQLite writes it or reads it.
void LearnHeader(FileState& state, const unsigned char* header, bool written) {
    if (std::memcmp(header, kHeaderMagic, sizeof(kHeaderMagic)) != 0) return;
    const uint32_t size = (static_cast<uint32_t>(header[kPageSizeAt]) << 8) | header[kPageSizeAt + 1];
    state.pageBytes = size == 1 ? 65536 : static_cast<int>(size);
    // A header SQLite writes says what the pages that follow hold. One read back never takes the
    // checks away: a header of a checked file that says otherwise is itself damaged, and the pages
    // are still checked (and found so).
    const bool reserves = header[kReserveAt] == kReserveBytes;
    state.checked = written ? reserves : state.checked || reserves;
}

bool IsPage(const FileState& database, int amount) { return database.checked && amount == database.pageBytes; }

// The frame number of a log write or read of amount bytes at offset that is a frame's page, else 0.
int64_t FrameOf(int64_t offset, int amount) {
    const int64_t frameBytes = kFrameHeaderBytes + amount;
    const int64_t from = offset - kLogHeaderBytes - kFrameHeaderBytes;
    if (from < 0 || from % frameBytes != 0) return 0;
    return from / frameBytes + 1;
}
int64_t FrameOffset(int64_t frame, int pageBytes) {
    return kLogHeaderBytes + (frame - 1) * (kFrameHeaderBytes + pageBytes);
}

bool Matches(const unsigned char* page, int pageBytes) {
    const uint64_t sum = Compute(page, static_cast<size_t>(pageBytes));
    unsigned char stored[kReserveBytes];
    for (int i = 0; i < kReserveBytes; ++i) stored[i] = static_cast<unsigned char>(sum >> (8 * i));
    return std::memcmp(stored, page + pageBytes - kReserveBytes, kReserveBytes) == 0;
}

void Seal(unsigned char* page, int pageBytes) {
    const uint64_t sum = Compute(page, static_cast<size_t>(pageBytes));
    for (int i = 0; i < kReserveBytes; ++i) page[pageBytes - kReserveBytes + i] = static_cast<unsigned char>(sum >> (8 * i));
}

int Damaged(FileState& database, const char* file, const char* where, int64_t number) {
    database.damageMet = true;
    EvDebug log;
    log.DebugLvl(-1, __PRETTY_FUNCTION__, "Index file [%s] is damaged: %s [%lld] fails its checksum", file ? file : "",
                 where, static_cast<long long>(number));
    return SQLITE_IOERR_DATA;
}

// Whether page pgno of the database was checked by this connection since the last write.
bool WasVerified(FileState& state, int64_t pgno) {
    const uint64_t writes = g_writes.load(std::memory_order_acquire);
    if (state.verifiedAt != writes) {
        state.verified.assign(state.verified.size(), 0);
        state.verifiedAt = writes;
    }
    const size_t word = static_cast<size_t>(pgno) / 64;
    return word < state.verified.size() && (state.verified[word] >> (pgno % 64) & 1) != 0;
}
void NoteVerified(FileState& state, int64_t pgno) {
    const size_t word = static_cast<size_t>(pgno) / 64;
    if (word >= state.verified.size()) state.verified.resize(word + 1 + word / 2, 0);
    state.verified[word] |= uint64_t{1} << (pgno % 64);
}

// Checks a page of the database read at offset; SQLITE_OK when it holds.
int CheckDatabasePage(FileState& state, const void* page, int64_t offset) {
    const int64_t pgno = offset / state.pageBytes + 1;
    if (WasVerified(state, pgno)) return SQLITE_OK;
    if (!Matches(static_cast<const unsigned char*>(page), state.pageBytes)) return Damaged(state, state.name, "page", pgno);
    NoteVerified(state, pgno);
    return SQLITE_OK;
}

// SQLite's running checksum of its log (its file format): over 32-bit words, two at a time.
void ChainOver(const unsigned char* bytes, size_t count, bool bigEndian, uint32_t sums[2]) {
    for (size_t i = 0; i + 8 <= count; i += 8) {
        uint32_t first;
        uint32_t second;
        if (bigEndian) {
            first = Get32(bytes + i);
            second = Get32(bytes + i + 4);
        } else {
            std::memcpy(&first, bytes + i, 4);
            std::memcpy(&second, bytes + i + 4, 4);
        }
        sums[0] += first + sums[1];
        sums[1] += second + sums[0];
    }
}

// Computes again the running checksum of a log frame whose page was sealed after SQLite computed it,
// from the checksum of the frame before it as the file holds it (or the log header's, for the first),
// and writes it into the frame's header.
int Rechain(sqlite3_file* below, int64_t frame, const unsigned char* page, int pageBytes) {
    unsigned char logHeader[kLogHeaderBytes];
    int rc = below->pMethods->xRead(below, logHeader, sizeof(logHeader), 0);
    unsigned char before[8];
    if (rc == SQLITE_OK) {
        const int64_t at = frame == 1 ? kLogHeaderChecksumAt : FrameOffset(frame - 1, pageBytes) + kFrameChecksumAt;
        rc = frame == 1 ? (std::memcpy(before, logHeader + kLogHeaderChecksumAt, 8), SQLITE_OK)
                        : below->pMethods->xRead(below, before, sizeof(before), at);
    }
    unsigned char frameHeader[kFrameHeaderBytes];
    if (rc == SQLITE_OK) rc = below->pMethods->xRead(below, frameHeader, sizeof(frameHeader), FrameOffset(frame, pageBytes));
    if (rc != SQLITE_OK) return rc;
    const bool bigEndian = Get32(logHeader) == kLogMagicBigEndian;
    uint32_t sums[2] = {Get32(before), Get32(before + 4)};
    ChainOver(frameHeader, 8, bigEndian, sums);
    ChainOver(page, static_cast<size_t>(pageBytes), bigEndian, sums);
    unsigned char chained[8];
    Put32(chained, sums[0]);
    Put32(chained + 4, sums[1]);
    return below->pMethods->xWrite(below, chained, sizeof(chained), FrameOffset(frame, pageBytes) + kFrameChecksumAt);
}

int Close(sqlite3_file* file) {
    delete StateOf(file);
    reinterpret_cast<CheckedFile*>(file)->state = nullptr;
    sqlite3_file* below = Below(file);
    return below->pMethods != nullptr ? below->pMethods->xClose(below) : SQLITE_OK;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* below = Below(file);
    const int rc = below->pMethods->xRead(below, buffer, amount, offset);
    FileState* state = StateOf(file);
    if (state == nullptr) return rc;
    // SQLite reads a page that the file holds only in part, a file cut inside its last page, as
    // the bytes there are followed by zeros, and takes the zeros for an empty page: it is damage.
    if (rc == SQLITE_IOERR_SHORT_READ && state->kind == Kind::kDatabase && IsPage(*state, amount) &&
        offset % amount == 0) {
        return Damaged(*state, state->name, "page", offset / amount + 1);
    }
    if (rc != SQLITE_OK) return rc;
    if (state->kind == Kind::kDatabase) {
        if (offset == 0 && amount >= kHeaderBytes) LearnHeader(*state, static_cast<const unsigned char*>(buffer), false);
        if (!IsPage(*state, amount) || offset % amount != 0) return rc;
        return CheckDatabasePage(*state, buffer, offset);
    }
    if (state->database == nullptr || !IsPage(*state->database, amount)) return rc;
    const int64_t frame = FrameOf(offset, amount);
    if (frame == 0 || Matches(static_cast<const unsigned char*>(buffer), amount)) return rc;
    return Damaged(*state->database, state->name, "frame", frame);
}

// Seals, in the file, the pages written before the header said that the file's pages carry
// checksums; forgets them when it says they do not.
int SealWritesBeforeHeader(sqlite3_file* below, FileState& state) {
    std::vector<std::pair<int64_t, int>> writes;
    writes.swap(state.writesBeforeHeader);
    if (!state.checked) return SQLITE_OK;
    std::vector<unsigned char> page(static_cast<size_t>(state.pageBytes));
    for (const auto& [offset, amount] : writes) {
        if (!IsPage(state, amount) || offset % amount != 0) continue;
        int rc = below->pMethods->xRead(below, page.data(), amount, offset);
        if (rc == SQLITE_OK) {
            Seal(page.data(), amount);
            rc = below->pMethods->xWrite(below, page.data(), amount, offset);
        }
        if (rc != SQLITE_OK) return rc;
    }
    g_writes.fetch_add(1, std::memory_order_acq_rel);
    return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* below = Below(file);
    FileState* state = StateOf(file);
    if (state == nullptr) return below->pMethods->xWrite(below, buffer, amount, offset);
    // SQLite writes a page from its own page buffer, whose reserved bytes are the layer's: the page
    // is sealed where it lies, so that a page written again in parts (the log's padding frames)
    // carries the same checksum.
    unsigned char* page = static_cast<unsigned char*>(const_cast<void*>(buffer));
    if (state->kind == Kind::kDatabase) {
        const bool headerKnown = state->pageBytes != 0;
        if (offset == 0 && amount >= kHeaderBytes) LearnHeader(*state, page, true);
        if (IsPage(*state, amount) && offset % amount == 0) {
            Seal(page, amount);
        } else if (state->pageBytes == 0) {
            state->writesBeforeHeader.emplace_back(offset, amount);
        }
        g_writes.fetch_add(1, std::memory_order_acq_rel);
        const int rc = below->pMethods->xWrite(below, buffer, amount, offset);
        if (rc != SQLITE_OK || headerKnown || state->pageBytes == 0) return rc;
        return SealWritesBeforeHeader(below, *state);
    }
    const int64_t frame =
        state->database != nullptr && IsPage(*state->database, amount) ? FrameOf(offset, amount) : 0;
    if (frame == 0) return below->pMethods->xWrite(below, buffer, amount, offset);
    Seal(page, amount);
    const int rc = below->pMethods->xWrite(below, buffer, amount, offset);
    return rc == SQLITE_OK ? Rechain(below, frame, page, amount) : rc;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    FileState* state = StateOf(file);
    if (state != nullptr && state->kind == Kind::kDatabase) g_writes.fetch_add(1, std::memory_order_acq_rel);
    return Below(file)->pMethods->xTruncate(Below(file), size);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
    if (op == kDamageMetControl) {
        const FileState* state = StateOf(file);
        *static_cast<int*>(arg) = state != nullptr && state->damageMet ? 1 : 0;
        return SQLITE_OK;
    }
    return Below(file)->pMethods->xFileControl(Below(file), op, arg);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** mapped) {
    sqlite3_file* below = Below(file);
    *mapped = nullptr;
    if (below->pMethods->iVersion < 3) return SQLITE_OK;
    const int rc = below->pMethods->xFetch(below, offset, amount, mapped);
    FileState* state = StateOf(file);
    if (rc != SQLITE_OK || *mapped == nullptr || state == nullptr || state->kind != Kind::kDatabase ||
        !IsPage(*state, amount) || offset % amount != 0) {
        return rc;
    }
    const int checked = CheckDatabasePage(*state, *mapped, offset);
    if (checked != SQLITE_OK) {
        (void)below->pMethods->xUnfetch(below, offset, *mapped);  // the failed check is the news
        *mapped = nullptr;
    }
    return checked;
}

// Every other method of the file is forwarded as it is.
const sqlite3_io_methods kMethods = [] {
    sqlite3_io_methods methods = ForwardingFileMethods<CheckedFile>();
    methods.xClose = Close;
    methods.xRead = Read;
    methods.xWrite = Write;
    methods.xTruncate = Truncate;
    methods.xFileControl = FileControl;
    methods.xFetch = Fetch;
    return methods;
}();

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    CheckedFile* checked = reinterpret_cast<CheckedFile*>(file);
    checked->base.pMethods = nullptr;
    checked->state = nullptr;
    sqlite3_file* below = Below(file);
    below->pMethods = nullptr;
    const int rc = g_below->xOpen(g_below, name, below, flags, outFlags);
    // The layer below may want its close even after a failed open: it asks for it by its methods.
    if (below->pMethods == nullptr) return rc;
    checked->base.pMethods = &kMethods;
    if (rc != SQLITE_OK || name == nullptr) return rc;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        checked->state = new FileState();
        checked->state->kind = Kind::kDatabase;
        checked->state->name = name;
    } else if ((flags & SQLITE_OPEN_WAL) != 0) {
        checked->state = new FileState();
        checked->state->kind = Kind::kLog;
        checked->state->name = name;
        // The log opens through the layer its database opened through: this one.
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (database != nullptr && database->pMethods == &kMethods) checked->state->database = StateOf(database);
    }
    return rc;
}

bool InstallOnce() {
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    if (below == nullptr || below->iVersion < 3) return false;
    g_below = below;
    StartForwardingVfs(g_vfs, below, "idx-page-checksums", static_cast<int>(sizeof(CheckedFile)));
    g_vfs.xOpen = Open;
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace

uint64_t Compute(const unsigned char* page, size_t pageBytes) {
    // Four lanes of a Fletcher-style sum over 64-bit words: a changed word always changes its lane's
    // first sum, the second sum weighs each word by its place, and the lanes run side by side (the
    // loop is written out lane by lane so that they do without vector code). The sums start away
    // from zero, so that a page of zeros (a hole, a wiped sector) does not match.
    const size_t words = (pageBytes - kReserveBytes) / 8;
    uint64_t first[4] = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x2545f4914f6cdd1dull};
    uint64_t second[4] = {1, 2, 3, 4};
    size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        const unsigned char* at = page + i * 8;
        first[0] += Word(at);
        first[1] += Word(at + 8);
        first[2] += Word(at + 16);
        first[3] += Word(at + 24);
        second[0] += first[0];
        second[1] += first[1];
        second[2] += first[2];
        second[3] += first[3];
    }
    for (int lane = 0; i < words; ++i, ++lane) {
        first[lane] += Word(page + i * 8);
        second[lane] += first[lane];
    }
    // Each step below is one-to-one in the sum it takes in, so a change of any one sum shows.
    uint64_t sum = 0;
    for (int lane = 0; lane < 4; ++lane) {
        sum = (sum ^ first[lane]) * 0x100000001b3ull;
        sum = (sum ^ second[lane]) * 0x100000001b3ull;
    }
    return sum;
}

bool Install() {
    static const bool installed = InstallOnce();
    return installed;
}

bool DamageMet(sqlite3* db) {
    int met = 0;
    return db != nullptr && sqlite3_file_control(db, "main", kDamageMetControl, &met) == SQLITE_OK && met != 0;
}

int SetForNewFile(sqlite3* db) {
    if (!Install()) return SQLITE_OK;  // without the layer nothing would seal the pages
    int reserve = kReserveBytes;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
}

}  // namespace PageChecksums
}  // namespace I2
