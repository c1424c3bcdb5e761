#include "indexdb/SortedRowBatch.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/BigEndian.h"

namespace I2 {

namespace {

// The name a bound batch travels under: a pointer bound under another name reads as none.
constexpr const char* kPointerType = "I2::SortedRowBatch";
constexpr int kKeyColumn = 0;
constexpr int kRowColumn = 1;
constexpr int kNumberColumn = 2;
constexpr int kBatchColumn = 3;  // hidden: the function's argument
constexpr uint64_t kSignBit = SortedRowBatch::kNumberSignBit;
constexpr int kPlanWithBatch = 1;

void PutBigEndian(uint64_t value, unsigned char* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

struct BatchCursor {
    sqlite3_vtab_cursor base;  // first: SQLite hands this pointer back
    const SortedRowBatch::Rows* rows = nullptr;
    size_t at = 0;
};

int Connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
    const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(key BLOB, row INTEGER, number INTEGER, batch HIDDEN)");
    if (rc != SQLITE_OK) return rc;
    *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
    if (*table == nullptr) return SQLITE_NOMEM;
    std::memset(*table, 0, sizeof(sqlite3_vtab));
    return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* table) {
    sqlite3_free(table);
    return SQLITE_OK;
}

// The batch argument must be given; the pairs come in key then row order, so a statement asking
// for that order gets it without a sort of its own.
int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
    bool batchGiven = false;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& constraint = info->aConstraint[i];
        if (constraint.iColumn != kBatchColumn || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        if (!constraint.usable) return SQLITE_CONSTRAINT;
        info->aConstraintUsage[i].argvIndex = 1;
        info->aConstraintUsage[i].omit = 1;
        batchGiven = true;
    }
    info->idxNum = batchGiven ? kPlanWithBatch : 0;
    info->estimatedCost = batchGiven ? 1.0 : 1e12;
    bool inOrder = info->nOrderBy >= 1 && info->nOrderBy <= 2;
    for (int i = 0; inOrder && i < info->nOrderBy; ++i) {
        const int column = info->aOrderBy[i].iColumn;
        const bool byKey = column == kKeyColumn || column == kNumberColumn;
        inOrder = (i == 0 ? byKey : column == kRowColumn) && !info->aOrderBy[i].desc;
    }
    info->orderByConsumed = inOrder ? 1 : 0;
    return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
    auto* opened = new (std::nothrow) BatchCursor();
    if (opened == nullptr) return SQLITE_NOMEM;
    *cursor = &opened->base;
    return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cursor) {
    delete reinterpret_cast<BatchCursor*>(cursor);
    return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* cursor, int plan, const char*, int argc, sqlite3_value** argv) {
    auto* batchCursor = reinterpret_cast<BatchCursor*>(cursor);
    batchCursor->at = 0;
    batchCursor->rows = nullptr;
    if (plan != kPlanWithBatch || argc < 1) return SQLITE_OK;  // no batch: no rows
    const auto* batch = static_cast<const SortedRowBatch*>(sqlite3_value_pointer(argv[0], kPointerType));
    if (batch != nullptr) batchCursor->rows = &batch->GetRows();
    return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cursor) {
    ++reinterpret_cast<BatchCursor*>(cursor)->at;
    return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cursor) {
    const auto* batchCursor = reinterpret_cast<const BatchCursor*>(cursor);
    return batchCursor->rows == nullptr || batchCursor->at >= batchCursor->rows->size();
}

int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
    const auto* batchCursor = reinterpret_cast<const BatchCursor*>(cursor);
    const SortedRowBatch::Row& row = (*batchCursor->rows)[batchCursor->at];
    if (column == kKeyColumn) {
        unsigned char key[16];
        PutBigEndian(row.high, key);
        PutBigEndian(row.low, key + 8);
        sqlite3_result_blob(context, key, sizeof(key), SQLITE_TRANSIENT);
    } else if (column == kRowColumn) {
        sqlite3_result_int64(context, row.row);
    } else if (column == kNumberColumn) {
        sqlite3_result_int64(context, SortedRowBatch::NumberKeyOf(row));
    } else {
        sqlite3_result_null(context);
    }
    return SQLITE_OK;
}

int RowId(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowId) {
    *rowId = static_cast<sqlite3_int64>(reinterpret_cast<const BatchCursor*>(cursor)->at);
    return SQLITE_OK;
}

sqlite3_module MakeModule() {
    sqlite3_module module;
    std::memset(&module, 0, sizeof(module));
    // No xCreate: the function exists on every connection that registered it, and no schema names it.
    module.xConnect = Connect;
    module.xBestIndex = BestIndex;
    module.xDisconnect = Disconnect;
    module.xDestroy = Disconnect;
    module.xOpen = Open;
    module.xClose = Close;
    module.xFilter = Filter;
    module.xNext = Next;
    module.xEof = Eof;
    module.xColumn = Column;
    module.xRowid = RowId;
    return module;
}

const sqlite3_module kModule = MakeModule();

// A batch this small sorts by comparing as fast as by its bytes.
constexpr size_t kFewestForRadix = 1024;
// The bits a pass sorts by: their counts fit the processor's nearest cache.
constexpr int kDigitBits = 11;
constexpr size_t kDigitValues = size_t{1} << kDigitBits;
// Keys whose bits mostly differ (GUIDs) sort faster by comparing.
constexpr size_t kMostRadixPasses = 8;

// Pairs moved back per pair of a batch, at most, before a nearly ordered batch is sorted whole.
constexpr size_t kMovesPerRowAtMost = 8;

bool Precedes(const SortedRowBatch::Row& a, const SortedRowBatch::Row& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.row < b.row;
}

void SortByComparing(SortedRowBatch::Rows& rows) { std::sort(rows.begin(), rows.end(), Precedes); }

// The two words of a key's order, least significant first, each as an unsigned number that orders
// as the key does: its low half, its high half.
uint64_t WordOf(const SortedRowBatch::Row& row, int part) { return part == 0 ? row.low : row.high; }

// kDigitBits of a word's distance from the batch's least value of that word.
struct RadixDigit {
    int part;
    int shift;
    uint64_t least;
};

template <int Part>
void SortByDigit(const SortedRowBatch::Rows& from, SortedRowBatch::Rows& to, const RadixDigit& digit) {
    auto bucket = [&](const SortedRowBatch::Row& row) {
        return static_cast<size_t>(((WordOf(row, Part) - digit.least) >> digit.shift) & (kDigitValues - 1));
    };
    std::vector<size_t> starts(kDigitValues);
    for (const SortedRowBatch::Row& row : from) ++starts[bucket(row)];
    size_t next = 0;
    for (size_t& start : starts) {
        const size_t count = start;
        start = next;
        next += count;
    }
    for (const SortedRowBatch::Row& row : from) to[starts[bucket(row)]++] = row;
}

// A stable pass per digit, least significant first: the pairs end in the order of all the digits.
void SortByDigits(SortedRowBatch::Rows& rows, const std::vector<RadixDigit>& digits) {
    SortedRowBatch::Rows other(rows.size());
    for (const RadixDigit& digit : digits) {
        if (digit.part == 0) SortByDigit<0>(rows, other, digit);
        if (digit.part == 1) SortByDigit<1>(rows, other, digit);
        rows.swap(other);
    }
}

}  // namespace

int SortedRowBatch::Register(sqlite3* db) { return sqlite3_create_module(db, "sorted_row_batch", &kModule, nullptr); }

void SortedRowBatch::Add(const void* key, int64_t row) {
    const auto* bytes = static_cast<const unsigned char*>(key);
    m_rows.push_back({ReadBigEndian64(bytes), ReadBigEndian64(bytes + 8), row});
}

void SortedRowBatch::AddNumber(int64_t key, int64_t row) {
    m_rows.push_back({static_cast<uint64_t>(key) ^ kSignBit, 0, row});
}

void SortedRowBatch::Sort() {
    if (m_rows.size() < kFewestForRadix) return SortByComparing(m_rows);
    // Each key word's span over the batch: number keys of 32 bits span few of their bits, and only
    // those are sorted by.
    uint64_t least[2] = {UINT64_MAX, UINT64_MAX};
    uint64_t most[2] = {0, 0};
    for (const Row& row : m_rows) {
        for (int part = 0; part < 2; ++part) {
            least[part] = std::min(least[part], WordOf(row, part));
            most[part] = std::max(most[part], WordOf(row, part));
        }
    }
    std::vector<RadixDigit> digits;  // least significant first
    for (int part = 0; part < 2; ++part) {
        for (int shift = 0; shift < 64 && ((most[part] - least[part]) >> shift) != 0; shift += kDigitBits) {
            digits.push_back({part, shift, least[part]});
        }
    }
    if (digits.size() > kMostRadixPasses) return SortByComparing(m_rows);
    SortByDigits(m_rows, digits);
    // The rows of one key are put in order last: the keys of a GUID merge are nearly all distinct,
    // so a pass over the rows' own bits (two or more for the rows of a large job) would order almost
    // nothing.
    for (auto run = m_rows.begin(); run != m_rows.end();) {
        auto end = run + 1;
        while (end != m_rows.end() && end->high == run->high && end->low == run->low) ++end;
        if (end - run > 1) {
            std::sort(run, end, [](const Row& a, const Row& b) { return a.row < b.row; });
        }
        run = end;
    }
}

void SortedRowBatch::SortNearlyInOrder() {
    const size_t movesAtMost = kMovesPerRowAtMost * m_rows.size() + kFewestForRadix;
    size_t moves = 0;
    for (size_t i = 1; i < m_rows.size(); ++i) {
        if (!Precedes(m_rows[i], m_rows[i - 1])) continue;
        const Row moved = m_rows[i];
        size_t at = i;
        do {
            m_rows[at] = m_rows[at - 1];
            --at;
            ++moves;
        } while (at > 0 && Precedes(moved, m_rows[at - 1]));
        m_rows[at] = moved;
        if (moves > movesAtMost) return Sort();  // the pairs before i are in order: still a batch to sort
    }
}

void SortedRowBatch::Bind(sqlite3_stmt* stmt, int index) const {
    sqlite3_bind_pointer(stmt, index, const_cast<SortedRowBatch*>(this), kPointerType, nullptr);
}

}  // namespace I2
