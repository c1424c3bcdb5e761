// The items of a backup state as folder records: what the agent saw of a tree, kept in a few bytes
// per item and read back one folder at a time, so that neither a save nor a backup holds the tree.
//
// An item's path is split at its last slash: the folder part with that slash (its record's key) and
// the name after it, so that any path text splits and joins back exactly. A record holds the names
// of one key in name order with their attributes; a name shares its leading bytes with the name
// before it, and each number is kept as its difference from the item before it (mode, owner and
// group only when they differ), which takes an item of a folder of alike files to about 8 bytes.
// Records follow one another in the order they were finished (deepest first); each carries its
// length and CRC-32, and a trailer counts them, so a damaged or cut file is refused whole.
//
//   FolderRecordsWriter  takes items in path order and hands each finished record's bytes on.
//   FolderRecords        reads a file's records: their keys once, then any folder's children on
//                        demand, from any thread (each read is a pread of its own).
//   PreviousItems        the items of FolderRecords in path order, a record open per level.
//
// The writer and a PreviousItems are used by one thread at a time; FolderRecords is thread-safe
// once opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BackupState.h"
#include "base/KeskError.h"

namespace IdxHost {

// One child of a folder: its name and what was seen of it.
using NamedItem = std::pair<std::string, ItemState>;

// What a previous job saw of each folder, asked for by the walk: the children of folder (a path,
// no trailing slash), in name order, into children (emptied first). Thread-safe.
class SeenFolders {
public:
    virtual ~SeenFolders() = default;
    virtual void ChildrenOf(const std::string& folder, std::vector<NamedItem>& children) const = 0;
};

// The folders of an ItemMap, for a caller that holds one whole (tests, a scan kept in memory).
class ItemMapFolders : public SeenFolders {
public:
    explicit ItemMapFolders(const ItemMap& items) : m_items(items) {}
    void ChildrenOf(const std::string& folder, std::vector<NamedItem>& children) const override;

private:
    const ItemMap& m_items;
};

class FolderRecordsWriter {
public:
    // Told of each finished record's bytes (its length and CRC-32 in front); an error stops the writer.
    using Sink = std::function<KeskError(const std::string& bytes)>;
    explicit FolderRecordsWriter(Sink sink);
    ~FolderRecordsWriter();
    FolderRecordsWriter(const FolderRecordsWriter&) = delete;
    FolderRecordsWriter& operator=(const FolderRecordsWriter&) = delete;

    // REQUIRES: path follows every path added before.
    KeskError Add(const std::string& path, const ItemState& item);
    // Hands on the records still open and the trailer. Nothing may be added after.
    KeskError Finish();

    uint64_t Items() const { return m_items; }

private:
    struct Open;
    KeskError Close();

    Sink m_sink;
    std::vector<Open> m_open;  // the records whose keys are prefixes of the last path, shortest first
    uint64_t m_records = 0;
    uint64_t m_items = 0;
};

class FolderRecords : public SeenFolders {
public:
    FolderRecords() = default;
    ~FolderRecords() override;
    FolderRecords(const FolderRecords&) = delete;
    FolderRecords& operator=(const FolderRecords&) = delete;

    // Reads the records of the file open as fd from offset on, checking each record's CRC-32 and
    // the trailer; takes fd over. false when they are damaged (the file is then left alone).
    bool Open(int fd, uint64_t offset);

    void ChildrenOf(const std::string& folder, std::vector<NamedItem>& children) const override;
    // The items of the record of key (a folder part, its slash included), in name order; false
    // when its bytes are damaged. No record: true, none.
    bool ItemsOf(size_t record, std::vector<NamedItem>& items) const;

    size_t Records() const { return m_keys.size(); }
    const std::string& KeyOf(size_t record) const { return m_keys[record].key; }
    // Copies the bytes of every record and the trailer to sink, as read.
    KeskError CopyTo(const FolderRecordsWriter::Sink& sink) const;

private:
    struct Key {
        std::string key;
        uint64_t offset;  // of the record's body
        uint32_t length;
    };
    bool Find(std::string_view key, size_t& record) const;

    int m_fd = -1;
    uint64_t m_start = 0;  // the first record's offset
    uint64_t m_end = 0;    // past the trailer
    std::vector<Key> m_keys;  // in key order
};

// The items of records in path order, each record read when its first item is due.
class PreviousItems {
public:
    // records may be null: no items.
    explicit PreviousItems(std::shared_ptr<const FolderRecords> records) : m_records(std::move(records)) {}

    // The next item into path and item; false at the end, or with damaged set when a record could
    // not be read (a record was read whole when opened, so only a failing disk does that).
    bool Next(std::string& path, ItemState& item);
    bool Damaged() const { return m_damaged; }

private:
    struct Level {
        size_t record;
        std::vector<NamedItem> items;
        size_t at = 0;
    };

    std::shared_ptr<const FolderRecords> m_records;
    std::vector<Level> m_open;
    size_t m_nextRecord = 0;
    bool m_damaged = false;
};

}  // namespace IdxHost
