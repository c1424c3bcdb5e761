// TVarlenSortCache sorts records of (multi-part key, fixed-size value). Keys are built part by part
// (unsigned 16/32/64-bit numbers, texts of a fixed width, texts folded to lower case) and compare
// part by part in the order added: numbers as unsigned, texts bytewise, a folded text before every
// longer one it begins. A key may have fewer parts than the cache was initialised with (a part a
// record does not have is left out); such a key compares before every longer key it begins. Equal
// keys are all kept, in the order they were stored. Records stay in memory up to a bound
// (SetMemoryLimit) and spill beyond it to a temporary SQLite file in the cache's directory, removed
// when the cache is destroyed.
//
// Use: Initialize; per record PrepareKey, AddFieldToKey..., FinishKey, StoreCurrentKeywithVal (a
// key is stored as built whether or not FinishKey ended it; one of more parts than the cache was
// initialised with is refused either way);
// Close sorts (records stored after a Close are sorted in at the next Close); then GetFirstVal /
// GetNextVal or FirstPair / NextPair read in order. A reader of the first records alone (a page)
// closes with CloseFirst, and may hand the order of the rest to the result set it fills
// (TakeLaterOrder), which puts them in order only if they are ever read.
//
// Ownership: the caller owns the cache and its file. Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/KeskError.h"
#include "indexdb/ResultSet.h"

struct sqlite3;
struct sqlite3_stmt;

namespace I2 {

class IdxSortProgressCallback {
public:
    virtual ~IdxSortProgressCallback() = default;
    virtual void OnProgress(uint64_t recordsStored) = 0;
};

class TVarlenSortCache {
public:
    static constexpr size_t kDefaultMemoryLimit = 200000;

    TVarlenSortCache() = default;
    ~TVarlenSortCache();
    TVarlenSortCache(const TVarlenSortCache&) = delete;
    TVarlenSortCache& operator=(const TVarlenSortCache&) = delete;

    // Starts a new sort, without the records of an earlier one. keyParts: the most parts of a key;
    // valueSize: bytes per value; name and dir: where a spill file goes, a relative (or empty) dir
    // lying under the directory the resolver gives (SetRelativeDirResolver; the process's working
    // directory while none is set); ascending: the order read back. int 0, or 22 for a zero value
    // size or key count (nothing changed then).
    int Initialize(uint32_t keyParts, uint32_t valueSize, const std::string& name, const std::string& dir,
                   bool ascending, bool unused, IdxSortProgressCallback* progress);
    // Takes other's settings (parts, value size, name, directory, order, progress, memory bound)
    // and none of its records: a sort and its spill file have one owner. Records keep their
    // meaning only in the cache that stored them, so holders of a cache copy it before storing.
    void CopySettingsFrom(const TVarlenSortCache& other);
    // Records kept in memory before the cache spills to its file.
    void SetMemoryLimit(size_t records) { m_memoryLimit = records ? records : 1; }
    void setPRogressCallBack(IdxSortProgressCallback* progress) { m_progress = progress; }
    // The directory a relative dir given to Initialize names, from that dir. Set once, by the
    // owner of the index home's directories, before any sort: a spill never lands in the
    // process's working directory, outside the home.
    using RelativeDirResolver = std::string (*)(const std::string& dir);
    static void SetRelativeDirResolver(RelativeDirResolver resolver);
    // Room for about this many records in memory (up to the memory bound), so that storing them
    // does not copy what is stored as the room grows.
    void Reserve(size_t records);

    // Starts the next key empty. Inline, as FinishKey: both run once per record of a sort.
    void PrepareKey() {
        m_arena.resize(m_keyStart);
        m_partsAdded = 0;
    }
    void AddFieldToKey(uint16_t value);
    void AddFieldToKey(uint32_t value);
    void AddFieldToKey(uint64_t value);
    // A text of width bytes: cut, or padded with zero bytes.
    void AddFieldToKey(const std::string& text, uint16_t width);
    // The same text folded to lower case, compared as a text of its own length.
    void AddFieldToKey_IgnoreCase(std::string_view text, uint16_t width);
    // How two texts compare as keys of one AddFieldToKey_IgnoreCase part each (given their own
    // length as width): -1, 0 or 1. A reader that orders names as a sort by name does, without
    // building keys, compares them so.
    static int CompareIgnoreCase(std::string_view a, std::string_view b);
    // The first eight bytes of text as CompareIgnoreCase reads them, folded, as one big-endian
    // number padded with zero bytes: two texts whose prefix keys differ compare as their keys do,
    // so that an order of many names settles most comparisons on one integer each. Equal keys
    // tell nothing: the texts are then compared whole.
    static uint64_t IgnoreCasePrefixKey(std::string_view text);
    // 1001 "Failed to finish key" when more parts were added than the cache was initialised with.
    KeskError FinishKey() {
        if (m_partsAdded > m_keyParts) return TooManyParts();
        return KeskError();
    }
    // Stores the key built so far with valueSize bytes of value; the next key starts empty. int 0,
    // or 22 for a key of more parts than initialised (nothing stored; the key stays being built).
    int StoreCurrentKeywithVal(const void* value);
    int StoreCurrentKeywithVal(uint64_t value) { return StoreCurrentKeywithVal(&value); }

    int Close(bool unused = false);
    // As Close, but only the first `places` records are put in order: the same records in the same
    // order as Close puts there. The others follow them in no set order, until TakeLaterOrder. A
    // cache that spilled, or that holds few records more than places, is closed whole.
    int CloseFirst(uint64_t places);
    // The records in their order from the first on after the last close: every one after Close.
    uint64_t GetOrderedPlaces() const { return m_orderedPlaces; }
    // After a CloseFirst that left records out of order: the order of those records, to put the
    // values of the places from GetOrderedPlaces() on in order when a reader needs them (the first
    // 8 bytes of each value, as AddIdsTo reads them). It takes the cache's records
    // with it: the cache is left empty, as a new sort. Null when every record is in order.
    std::unique_ptr<ResultSet::LaterOrder> TakeLaterOrder();
    uint64_t GetNumRecords() const { return m_count; }
    uint32_t GetValueSize() const { return m_valueSize; }
    bool HasSpilled() const { return m_db != nullptr; }

    // Reads the record at position start, then the next ones: 0 while a value comes.
    // REQUIRES: Close since the last store. value receives valueSize bytes.
    int GetFirstVal(uint64_t start, int unused, void* value, bool unusedFlag = false);
    int GetNextVal(int unused, void* value, bool unusedFlag = false);
    int GetFirstVal(uint64_t start, int unused, uint64_t& value, bool unusedFlag = false) {
        return GetFirstVal(start, unused, static_cast<void*>(&value), unusedFlag);
    }
    int GetNextVal(int unused, uint64_t& value, bool unusedFlag = false) {
        return GetNextVal(unused, static_cast<void*>(&value), unusedFlag);
    }
    // Adds to set the first 8 bytes of each record's value as an id, from the first record on, in
    // the order read back (a narrower value as the id of its bytes). REQUIRES: Close or CloseFirst
    // since the last store. int 0, or kFailed when a spilled record cannot be read.
    int AddIdsTo(ResultSet& set);
    int FirstPair(std::string& key, std::string& value);
    int NextPair(std::string& key, std::string& value);

    // Codes beside 0.
    static constexpr int kNoMoreRecords = 2002;
    static constexpr int kFailed = 1001;

    // Failure injection: the next Initialize on this thread answers code (0: none) and sets nothing.
    static void FailNextInitializeForTests(int code);

private:
    // A record in memory: its key and then its value at `at` in m_arena.
    struct Record {
        uint64_t prefix;  // the key's first 8 bytes as a big-endian number, zeros past its end
        uint64_t at;
        uint64_t sequence;
        uint32_t keySize;
    };
    class RecordsOrder;
    // Whether a's key (in arena) comes before b's in the order read back; equal keys by store order.
    static bool Before(const char* arena, bool ascending, const Record& a, const Record& b);
    // Puts [first, last) in the order read back: all of them, or at least [first, middle).
    static void Order(Record* first, Record* middle, Record* last, const char* arena, bool ascending);
    static KeskError TooManyParts();
    // Drops every record and the spill file.
    void DiscardRecords();
    int Spill();
    int OpenSpillFile();
    int ReadAt(uint64_t position, std::string* key, void* value);

    uint32_t m_keyParts = 0;
    uint32_t m_valueSize = 0;
    std::string m_name;
    std::string m_dir;
    bool m_ascending = true;
    IdxSortProgressCallback* m_progress = nullptr;
    size_t m_memoryLimit = kDefaultMemoryLimit;

    size_t m_keyStart = 0;  // the key being built: m_arena from here on, after the stored records
    uint32_t m_partsAdded = 0;

    std::vector<Record> m_memory;
    std::string m_arena;  // the keys and values of m_memory, one after another, then the key being built
    uint64_t m_count = 0;
    bool m_sorted = false;
    uint64_t m_orderedPlaces = 0;  // of m_memory, while m_sorted
    uint64_t m_readPosition = 0;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_reader = nullptr;
    std::string m_file;
};

}  // namespace I2
