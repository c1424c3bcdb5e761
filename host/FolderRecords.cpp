/*
 * Packs the items of a directory tree into one checksummed record per folder and reads them back,
 * folder by folder or as one run in path order. The writer takes paths in ascending byte order,
 * keeps a stack of the folders it is inside and hands a record to its sink when the walk leaves
 * that folder, so inner folders come out before outer ones; Finish ends the stream with a trailer.
 * The reader decodes the whole stream once on opening and keeps just a sorted table of keys and
 * offsets. Lookups and the ordered run then read single records from the file on demand.
 */
#include "FolderRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/KeskCRC32.h"
#include "messages/KeskBinaryForm.h"

using KeskBinaryForm::kLongestVarint;
using KeskBinaryForm::PutVarint;

namespace IdxHost {

namespace {

constexpr size_t kRecordHead = 8;     // the body's length and its CRC-32, four bytes each
// The zero bytes stand where a record's length would. A body is never empty, since it holds at
// least its key length and its count, so a length of 0 can only mean the trailer.
constexpr size_t kTrailer = 12;       // four zero bytes, then the count of records in eight
constexpr uint32_t kLongestRecord = 1u << 30;  // longer is damage: a folder of millions of items is far below

// The head byte of an item: its kind in the low two bits, then which of the optional fields follow.
constexpr uint8_t kModeDiffers = 0x04;
constexpr uint8_t kUidDiffers = 0x08;
constexpr uint8_t kGidDiffers = 0x10;
constexpr uint8_t kHasLink = 0x20;
constexpr uint8_t kHasSize = 0x40;
// 0x80 has to stay unused: the writer stores the head as a plain byte and the reader takes it as a
// varint, and the two agree only while the top bit is clear.
constexpr uint8_t kKnownBits = 0x7f;
// Indexed by the low two bits of the head byte, so the order must match KindCode. Both are part of
// the file format: reordering them would misread states already on disk.
constexpr ItemState::Kind kKinds[] = {ItemState::kFolder, ItemState::kFile, ItemState::kLink, ItemState::kOther};

uint8_t KindCode(ItemState::Kind kind) {
    switch (kind) {
    case ItemState::kFolder: return 0;
    case ItemState::kFile: return 1;
    case ItemState::kLink: return 2;
    default: return 3;
    }
}

// Differences wrap around in unsigned arithmetic, so that any two 64-bit values have one.
uint64_t ZigZag(uint64_t difference) {
    // The sign moves to the lowest bit, so that small steps either way stay short as varints: 0,
    // -1, 1, -2 become 0, 1, 2, 3.
    const int64_t value = static_cast<int64_t>(difference);
    return (difference << 1) ^ static_cast<uint64_t>(value >> 63);
}
uint64_t UnZigZag(uint64_t coded) { return (coded >> 1) ^ (0 - (coded & 1)); }

// Lowest byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void PutFixed32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
uint32_t GetFixed32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The folder part of path, its slash included ("" when it has none), and the name after it.
size_t KeyLengthOf(std::string_view path) {
    // "/a/b" gives 3 (key "/a/", name "b"), "/a" gives 1 (key "/"), and "b" gives 0.
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// The key of the children of folder (a path without a trailing slash, or "/").
std::string KeyOfFolder(const std::string& folder) {
    // Must yield the same text that KeyLengthOf cuts from a child's path. Without the case for "/"
    // the root's key would become "//" and match nothing. An empty folder also becomes "/".
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Reads a record's body front to back; every read checks its bounds.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : m_rest(body) {}
    bool Varint(uint64_t& value) {
        // Seven bits a byte, lowest first, the top bit saying that more follow: AC 02 is 44 + (2
        // << 7) = 300. Ten bytes are the most a 64-bit value takes; a tenth that still asks for
        // more is refused.
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_rest.empty()) return false;
            const auto byte = static_cast<unsigned char>(m_rest.front());
            m_rest.remove_prefix(1);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }
    bool Bytes(uint64_t length, std::string_view& bytes) {
        // Compared before the cut, because the length comes from the file. The view given back
        // points into the body and lasts only as long as that buffer is unchanged.
        if (length > m_rest.size()) return false;
        bytes = m_rest.substr(0, length);
        m_rest.remove_prefix(length);
        return true;
    }
    bool AtEnd() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
};

// What an item's numbers are kept as differences from: the item before it in its record.
struct Previous {
    // All fields start at zero in each record, in the writer and in the reader alike, so a record
    // decodes without any other having been read.
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t modTime = 0;
    uint64_t inode = 0;
};

bool ReadKey(BodyReader& reader, std::string_view& key) {
    uint64_t length = 0;
    if (!reader.Varint(length) || !reader.Bytes(length, key)) return false;
    // A key is a folder part: empty, or ending in its slash.
    return key.empty() || key.back() == '/';
}

// Decodes the items of a record's body; false for anything a writer never writes.
bool DecodeBody(std::string_view body, std::string_view& key, std::vector<NamedItem>* items) {
    BodyReader reader(body);
    uint64_t count = 0;
    // An item takes more than one byte, so a count above the body's size is damage; it is refused
    // before reserve is asked for that much room.
    if (!ReadKey(reader, key) || !reader.Varint(count) || count == 0 || count > body.size()) return false;
    items->clear();
    items->reserve(count);
    Previous previous;
    std::string name;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t shared = 0;
        uint64_t suffixLength = 0;
        std::string_view suffix;
        if (reader.AtEnd()) return false;
        uint64_t head = 0;
        if (!reader.Varint(head) || head > kKnownBits || !reader.Varint(shared) || shared > name.size() ||
            !reader.Varint(suffixLength) || !reader.Bytes(suffixLength, suffix)) {
            return false;
        }
        // Rebuilds the name from the one before it: after "report1", a shared length of 6 and the
        // suffix "2" give "report2". The first item has no name before it, so its shared length
        // can only be 0.
        std::string next = name.substr(0, shared);
        next.append(suffix);
        // Names come in order, once each, without a slash; a path is never empty.
        if ((i > 0 && next <= name) || next.find('/') != std::string::npos || (key.empty() && next.empty())) {
            return false;
        }
        name = std::move(next);
        ItemState item;
        item.kind = kKinds[head & 3];
        uint64_t value = 0;
        auto field32 = [&reader, &value](uint32_t& field) {
            if (!reader.Varint(value) || value > UINT32_MAX) return false;
            field = static_cast<uint32_t>(value);
            return true;
        };
        // The fields follow in the order Add writes them. Mode, uid and gid are stored as whole
        // values, not differences; a clear bit means the value of the item before, or 0 for the
        // first item.
        if ((head & kModeDiffers) != 0 ? !field32(previous.mode) : false) return false;
        if ((head & kUidDiffers) != 0 ? !field32(previous.uid) : false) return false;
        if ((head & kGidDiffers) != 0 ? !field32(previous.gid) : false) return false;
        item.mode = previous.mode;
        item.uid = previous.uid;
        item.gid = previous.gid;
        if ((head & kHasSize) != 0) {
            // The bit is set only for a size other than 0, so a stored 0 is something the writer
            // never produces.
            if (!reader.Varint(value) || value == 0) return false;
            item.size = static_cast<int64_t>(UnZigZag(value));
        }
        uint64_t modDelta = 0;
        uint64_t changeDelta = 0;
        uint64_t inodeDelta = 0;
        if (!reader.Varint(modDelta) || !reader.Varint(changeDelta) || !reader.Varint(inodeDelta)) return false;
        // Modification time and inode are steps from the previous item, the change time a step
        // from this item's own modification time. From 1000 to 990 the step is -10, stored as 19;
        // the unsigned sum wraps back to 990.
        previous.modTime += UnZigZag(modDelta);
        previous.inode += UnZigZag(inodeDelta);
        item.modTime = static_cast<int64_t>(previous.modTime);
        item.changeTime = static_cast<int64_t>(previous.modTime + UnZigZag(changeDelta));
        item.inode = static_cast<int64_t>(previous.inode);
        if ((head & kHasLink) != 0) {
            std::string_view target;
            if (!reader.Varint(value) || value == 0 || !reader.Bytes(value, target)) return false;
            item.linkTarget.assign(target);
        }
        items->emplace_back(name, std::move(item));
    }
    // Bytes left after the last item are damage too.
    return reader.AtEnd();
}

// Reads length bytes at offset of fd whole; false on an error or an early end.
bool ReadAt(int fd, uint64_t offset, size_t length, char* out) {
    size_t done = 0;
    while (done < length) {
        // pread may return fewer bytes than asked, hence the loop; 0 means the file ended early.
        // It leaves the descriptor's own position alone.
        const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

// Gives the same answer as FolderRecords::ChildrenOf, from a map. At a path deeper than a child it
// jumps over that child's whole subtree: for "/a", meeting "/a/b/c" leads to a search from
// "/a/b0", so the cost follows the number of children and not the size of the tree.
void ItemMapFolders::ChildrenOf(const std::string& folder, std::vector<NamedItem>& children) const {
    children.clear();
    const std::string key = KeyOfFolder(folder);
    auto it = m_items.lower_bound(key);
    while (it != m_items.end() && StartsWith(it->first, key)) {
        const std::string_view rest = std::string_view(it->first).substr(key.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            children.emplace_back(std::string(rest), it->second);
            ++it;
            continue;
        }
        // Past everything below that child: '0' follows '/'.
        it = m_items.lower_bound(key + std::string(rest.substr(0, slash)) + '0');
    }
}

// A record being filled: its key, its items' bytes and what the next item is kept against.
struct FolderRecordsWriter::Open {
    std::string key;
    // The count stands before the items in the body but is known only when the folder ends, so the
    // encoded items wait here until Close joins the two.
    std::string items;
    uint64_t count = 0;
    std::string lastName;
    Previous previous;
};

FolderRecordsWriter::FolderRecordsWriter(Sink sink) : m_sink(std::move(sink)) {}

// Defined here because destroying m_open needs the complete Open. It writes nothing: records still
// open are lost unless Finish ran.
FolderRecordsWriter::~FolderRecordsWriter() = default;

// REQUIRES: paths in ascending byte order, each once. With "/a", "/a/b", "/a/b/c", "/a/d", the
// third opens "/a/b/" on top of "/a/" and the fourth closes it and goes on in "/a/". The order is
// not checked here, but FolderRecords::Open refuses a stream with names out of order or a key used
// twice.
KeskError FolderRecordsWriter::Add(const std::string& path, const ItemState& item) {
    const size_t keyLength = KeyLengthOf(path);
    const std::string_view key = std::string_view(path).substr(0, keyLength);
    // Paths come in order: a record whose key does not begin this path gets nothing more.
    while (!m_open.empty() && !StartsWith(path, m_open.back().key)) {
        KeskError err = Close();
        if (err.IsError()) return err;
    }
    // What is left on top is a folder above this path or its own folder. In the first case a new
    // record goes on top and the outer one stays open, as more of its items may still come.
    if (m_open.empty() || m_open.back().key != key) m_open.push_back(Open{std::string(key), {}, 0, {}, {}});
    Open& record = m_open.back();
    const std::string_view name = std::string_view(path).substr(keyLength);

    uint8_t head = KindCode(item.kind);
    if (item.mode != record.previous.mode) head |= kModeDiffers;
    if (item.uid != record.previous.uid) head |= kUidDiffers;
    if (item.gid != record.previous.gid) head |= kGidDiffers;
    if (!item.linkTarget.empty()) head |= kHasLink;
    if (item.size != 0) head |= kHasSize;
    std::string& out = record.items;
    out.push_back(static_cast<char>(head));
    const size_t most = std::min(name.size(), record.lastName.size());
    // Neighbours in sorted order often begin alike, so only the part of the name that differs from
    // the last one is stored.
    size_t shared = 0;
    while (shared < most && name[shared] == record.lastName[shared]) ++shared;
    PutVarint(out, shared);
    PutVarint(out, name.size() - shared);
    out.append(name.substr(shared));
    if ((head & kModeDiffers) != 0) PutVarint(out, item.mode);
    if ((head & kUidDiffers) != 0) PutVarint(out, item.uid);
    if ((head & kGidDiffers) != 0) PutVarint(out, item.gid);
    if ((head & kHasSize) != 0) PutVarint(out, ZigZag(static_cast<uint64_t>(item.size)));
    const auto modTime = static_cast<uint64_t>(item.modTime);
    const auto inode = static_cast<uint64_t>(item.inode);
    PutVarint(out, ZigZag(modTime - record.previous.modTime));
    PutVarint(out, ZigZag(static_cast<uint64_t>(item.changeTime) - modTime));
    PutVarint(out, ZigZag(inode - record.previous.inode));
    if ((head & kHasLink) != 0) {
        PutVarint(out, item.linkTarget.size());
        out.append(item.linkTarget);
    }
    // Has to follow every item and hold exactly what DecodeBody holds after reading it; otherwise
    // all later differences in the record decode wrongly.
    record.previous = Previous{item.mode, item.uid, item.gid, modTime, inode};
    record.lastName.assign(name);
    ++record.count;
    ++m_items;
    return KeskError();
}

// REQUIRES: a record is open. Takes the innermost one off the stack before the sink is called, so
// after a sink error that record is gone and the writer cannot go on.
KeskError FolderRecordsWriter::Close() {
    Open record = std::move(m_open.back());
    m_open.pop_back();
    std::string body;
    body.reserve(record.key.size() + record.items.size() + 2 * kLongestVarint);
    PutVarint(body, record.key.size());
    body.append(record.key);
    PutVarint(body, record.count);
    body.append(record.items);
    KeskCRC32 crc;
    crc.UpdateCRC32(body.data(), body.size());
    std::string bytes;
    bytes.reserve(kRecordHead + body.size());
    PutFixed32(bytes, static_cast<uint32_t>(body.size()));
    PutFixed32(bytes, crc.GetCRC32());
    bytes.append(body);
    ++m_records;
    return m_sink(bytes);
}

// Call once, after the last Add: the reader wants the trailer to be the very end of the file. With
// no items added the stream is the twelve trailer bytes alone, which Open accepts.
KeskError FolderRecordsWriter::Finish() {
    while (!m_open.empty()) {
        KeskError err = Close();
        if (err.IsError()) return err;
    }
    std::string trailer;
    PutFixed32(trailer, 0);
    PutFixed32(trailer, static_cast<uint32_t>(m_records));
    PutFixed32(trailer, static_cast<uint32_t>(m_records >> 32));
    return m_sink(trailer);
}

FolderRecords::~FolderRecords() {
    if (m_fd >= 0) ::close(m_fd);
}

// Takes over fd whatever the outcome: it is closed on every false return and otherwise kept until
// the destructor. The members are set only once the whole stream has passed, and one record at a
// time is held in memory.
bool FolderRecords::Open(int fd, uint64_t offset) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < offset + kTrailer) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    std::vector<Key> keys;
    std::string body;
    std::vector<NamedItem> items;
    uint64_t at = offset;
    unsigned char head[kRecordHead];
    for (;;) {
        // A trailer is still due at every point, so fewer than twelve bytes left means the stream
        // was cut short.
        if (at + kTrailer > size || !ReadAt(fd, at, kRecordHead, reinterpret_cast<char*>(head))) break;
        const uint32_t length = GetFixed32(head);
        if (length == 0) {
            // The trailer: the count of records, and nothing after it.
            unsigned char count[kTrailer - 4];
            if (at + kTrailer != size || !ReadAt(fd, at + 4, sizeof(count), reinterpret_cast<char*>(count))) break;
            const uint64_t records = GetFixed32(count) | static_cast<uint64_t>(GetFixed32(count + 4)) << 32;
            if (records != keys.size()) break;
            // Records lie in the order their folders were left, "/a/b/" before "/a/". Find's
            // binary search and the merge in PreviousItems::Next both need them by key.
            std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
            for (size_t i = 1; i < keys.size(); ++i) {
                if (keys[i - 1].key == keys[i].key) {
                    ::close(fd);
                    return false;
                }
            }
            m_fd = fd;
            m_start = offset;
            m_end = size;
            m_keys = std::move(keys);
            return true;
        }
        // Tested before the resize, so that a damaged length cannot ask for more memory than the
        // file has bytes.
        if (length > kLongestRecord || at + kRecordHead + length > size) break;
        body.resize(length);
        if (!ReadAt(fd, at + kRecordHead, length, body.data())) break;
        KeskCRC32 crc;
        crc.UpdateCRC32(body.data(), body.size());
        std::string_view key;
        // Every record is decoded once here, so that a later read of it meets no damage but the disk's.
        if (crc.GetCRC32() != GetFixed32(head + 4) || !DecodeBody(body, key, &items)) break;
        // The key is copied because its view points into body, which the next record overwrites.
        keys.push_back(Key{std::string(key), at + kRecordHead, length});
        at += kRecordHead + length;
    }
    ::close(fd);
    return false;
}

// Leaves record untouched when there is no such key.
bool FolderRecords::Find(std::string_view key, size_t& record) const {
    const auto it = std::lower_bound(m_keys.begin(), m_keys.end(), key,
                                     [](const Key& a, std::string_view b) { return a.key < b; });
    if (it == m_keys.end() || it->key != key) return false;
    record = static_cast<size_t>(it - m_keys.begin());
    return true;
}

// REQUIRES: record is below the number of keys. Reads from the file on each call and caches
// nothing; after false, items may hold the part decoded so far.
bool FolderRecords::ItemsOf(size_t record, std::vector<NamedItem>& items) const {
    items.clear();
    const Key& key = m_keys[record];
    std::string body(key.length, '\0');
    std::string_view read;
    return ReadAt(m_fd, key.offset, key.length, body.data()) && DecodeBody(body, read, &items);
}

void FolderRecords::ChildrenOf(const std::string& folder, std::vector<NamedItem>& children) const {
    children.clear();
    size_t record = 0;
    // A folder without a record and one whose record cannot be read both give an empty list; the
    // clear drops a half-decoded one.
    if (Find(KeyOfFolder(folder), record) && !ItemsOf(record, children)) children.clear();
}

// Passes the bytes on as they are, trailer included, so the receiving file needs no Finish. The
// pieces are cut by size and not at records: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
KeskError FolderRecords::CopyTo(const FolderRecordsWriter::Sink& sink) const {
    constexpr size_t kChunk = 1 << 20;
    std::string chunk;
    for (uint64_t at = m_start; at < m_end; at += chunk.size()) {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, m_end - at)));
        if (!ReadAt(m_fd, at, chunk.size(), chunk.data())) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, errno != 0 ? errno : EIO, "Cannot read backup state: %s",
                                           std::strerror(errno != 0 ? errno : EIO));
        }
        KeskError err = sink(chunk);
        if (err.IsError()) return err;
    }
    return KeskError();
}

// Merges the records back into path order. With "a" under "/", "b" and "d" under "/a/" and "c"
// under "/a/b/", it gives "/a", "/a/b", then opens "/a/b/" because that key sorts before "/a/d",
// gives "/a/b/c" and returns to "/a/d". False means the end or a record that could not be read,
// which m_damaged tells apart; path and item count only on true.
bool PreviousItems::Next(std::string& path, ItemState& item) {
    if (m_records == nullptr || m_damaged) return false;
    for (;;) {
        while (!m_open.empty() && m_open.back().at == m_open.back().items.size()) m_open.pop_back();
        // The innermost open record holds the smallest item: a record is opened only once its key
        // sorts before every item still due, and all its items then come before them.
        bool haveItem = !m_open.empty();
        if (haveItem) {
            const Level& level = m_open.back();
            path = m_records->KeyOf(level.record);
            path += level.items[level.at].first;
        }
        if (m_nextRecord < m_records->Records() && (!haveItem || m_records->KeyOf(m_nextRecord) < path)) {
            Level level{m_nextRecord++, {}, 0};
            if (!m_records->ItemsOf(level.record, level.items)) {
                m_damaged = true;
                return false;
            }
            m_open.push_back(std::move(level));
            // Looks again before giving an item, since the next record may sort before this one's
            // first: "/a/b/" comes before "/a/c".
            continue;
        }
        if (!haveItem) return false;
        Level& level = m_open.back();
        // Moved out, as each item is given once; the level itself is dropped on the next call
        // after its last item.
        item = std::move(level.items[level.at].second);
        ++level.at;
        return true;
    }
}

}  // namespace IdxHost
