#include "playback/FSItemRecords.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/IdxUtils.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/VersionRowGuids.h"

namespace I2::FSItemRecords {

namespace {
constexpr const char* kTroxPrefix = "trox_";
constexpr size_t kMetadataRoom = 128;

bool HasTroxPrefix(const std::string& text) { return text.rfind(kTroxPrefix, 0) == 0; }

// The flag word of the version record of fsItem.
uint32_t VersionFlagsOf(Indexing::FSItem::CRef fsItem, bool trox) {
    return static_cast<uint32_t>(fsItem.get(Indexing::FSItem::kFlags)) | (trox ? VersionFlags::kTroxGuid : 0);
}

// The version GUID text last offered to the thread, read into its bytes.
struct OfferedGuidText {
    bool known = false;
    bool trox = false;
    std::string text;
    std::string bytes;
};

OfferedGuidText& ThreadsOfferedGuidText() {
    thread_local OfferedGuidText offered;
    return offered;
}

// The record a PreparedItemOffer of the thread holds; null for none.
const PreparedCommand*& ThreadsOfferedRecord() {
    thread_local const PreparedCommand* offered = nullptr;
    return offered;
}

// The offered record when it was made for path, as the view stores it, under delimiter; null when
// there is none or it was made for another item.
const PreparedCommand* OfferedRecordOfPath(const std::string& path, char delimiter) {
    const PreparedCommand* offered = ThreadsOfferedRecord();
    if (offered == nullptr || !offered->hasPathDigest || offered->pathDelimiter != delimiter || offered->path != path) {
        return nullptr;
    }
    return offered;
}

// The offered record when it was made for fsItem's item: the same path (as the view stores it) and
// version GUID text, with its metadata form.
const PreparedCommand* OfferedRecordOf(Indexing::FSItem::CRef fsItem) {
    const PreparedCommand* offered = ThreadsOfferedRecord();
    if (offered == nullptr || !offered->hasMetadataBytes || !offered->hasPathDigest || !offered->hasVersionGuidBytes) {
        return nullptr;
    }
    if (offered->path != fsItem.get(Indexing::FSItem::kPath) ||
        offered->versionGuidText != fsItem.get(Indexing::FSItem::kVersionGuid)) {
        return nullptr;
    }
    return offered;
}

constexpr uint32_t kSecurityRecord = IdxMetadata::IdxMetaData::kSecurity.number;

// The binary form of metadata into out, which is empty: from prepared's form (null: none) where it
// has one, with the security record as it stands now. False when it cannot be written.
bool WriteMetadata(const KeskMessageBase& metadata, const PreparedCommand* prepared, std::string& out) {
    if (prepared != nullptr && !prepared->metadataBytes.empty()) {
        const std::string& bytes = prepared->metadataBytes;
        if (prepared->securityAt == std::string::npos) {
            out.assign(bytes);
            return true;
        }
        out.assign(bytes, 0, prepared->securityAt);
        if (metadata.SerializeBinaryField(kSecurityRecord, out)) {
            out.append(bytes, prepared->securityAt, std::string::npos);
            return true;
        }
        out.clear();  // the record is gone since it was prepared: the whole form is written again
    }
    return metadata.SerializeBinary(out) == 0;
}

// GuidText into text, whose room serves again: every item's object GUID is written this way.
void GuidTextInto(const std::string& bytes, std::string& text) {
    if (bytes.size() != 16) {
        text.clear();
        return;
    }
    char digits[33];
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(bytes.data()), digits);
    text.assign(digits, 32);
}
}  // namespace

std::string GuidBytes(const std::string& text, bool* hadTroxPrefix) {
    std::string bytes;
    GuidBytesInto(text, bytes, hadTroxPrefix);
    return bytes;
}

void GuidBytesInto(const std::string& text, std::string& bytes, bool* hadTroxPrefix) {
    const bool prefixed = HasTroxPrefix(text);
    if (hadTroxPrefix != nullptr) *hadTroxPrefix = prefixed;
    unsigned char parsed[16];
    if (!Utils::md5_str_to_bytes(text.c_str() + (prefixed ? 5 : 0), parsed)) {
        bytes.clear();
        return;
    }
    bytes.assign(reinterpret_cast<const char*>(parsed), sizeof(parsed));
}

std::string GuidText(const std::string& bytes) {
    std::string text;
    GuidTextInto(bytes, text);
    return text;
}

namespace {

// An object GUID the calling thread worked out: its text is made only once it is asked for.
struct KnownObjectGuid {
    bool known = false;
    std::string path;
    bool caseSensitive = false;
    char delimiter = 0;
    std::string bytes;
    std::string guid;  // empty until asked for
};

// The thread's entry for the object GUID of path, hashed unless one of the last two serves.
KnownObjectGuid& KnownObjectGuidOf(const std::string& path, bool caseSensitive, char delimiter) {
    // Playback asks for an item's own GUID and then its folder's, which the previous item (a
    // sibling, or the folder itself) asked for too: the last two answers are kept, so each GUID
    // is hashed once.
    struct LastTwo {
        KnownObjectGuid known[2];
        int newest = 0;
    };
    thread_local LastTwo last;
    KnownObjectGuid (&known)[2] = last.known;  // one thread-local object, found once per call
    int& newest = last.newest;
    for (int i : {newest, 1 - newest}) {
        KnownObjectGuid& entry = known[i];
        if (entry.known && entry.path == path && entry.caseSensitive == caseSensitive &&
            entry.delimiter == delimiter) {
            newest = i;
            return entry;
        }
    }
    // The index's own derivation: the node row written next hashes this path again, and is answered
    // from what this hash left. The older entry is written over in place: its strings keep their
    // buffers, so a path or GUID kept costs no allocation.
    newest = 1 - newest;
    KnownObjectGuid& entry = known[newest];
    entry.known = false;  // not an answer until whole
    const KeskMD5::Digest digest = PathGuidDigest(path, !caseSensitive, delimiter);
    entry.bytes.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    entry.path.assign(path);
    entry.caseSensitive = caseSensitive;
    entry.delimiter = delimiter;
    entry.guid.clear();
    entry.known = true;
    return entry;
}

}  // namespace

const std::string& ObjectGuidOf(const std::string& path, bool caseSensitive, char delimiter, std::string* bytes) {
    KnownObjectGuid& entry = KnownObjectGuidOf(path, caseSensitive, delimiter);
    if (bytes != nullptr) bytes->assign(entry.bytes);
    if (entry.guid.empty()) GuidTextInto(entry.bytes, entry.guid);
    return entry.guid;
}

void ObjectGuidBytesOf(const std::string& path, bool caseSensitive, char delimiter, std::string& bytes) {
    // The item played now has its path's digest in its record: no entry is made for it (an item's
    // own GUID is asked for once; its folder's, asked for by its siblings too, is kept as before).
    const PreparedCommand* offered = OfferedRecordOfPath(path, delimiter);
    if (offered != nullptr && offered->pathFolded == !caseSensitive) {
        bytes.assign(reinterpret_cast<const char*>(offered->pathDigest.data()), offered->pathDigest.size());
        return;
    }
    bytes.assign(KnownObjectGuidOf(path, caseSensitive, delimiter).bytes);
}

FSVersionItem MakeVersionItem(Indexing::FSItem::CRef fsItem, const KeskMessageBase* metadata) {
    FSVersionItem version;
    MakeVersionItem(fsItem, metadata, version);
    return version;
}

void MakeVersionItem(Indexing::FSItem::CRef fsItem, const KeskMessageBase* metadata, FSVersionItem& version) {
    const bool trox = ReadVersionGuid(fsItem, version.versionGuid);
    MakeVersionItemOfReadGuid(fsItem, metadata, trox, version);
}

bool ReadVersionGuid(Indexing::FSItem::CRef fsItem, std::string& bytes) {
    const std::string& text = fsItem.get(Indexing::FSItem::kVersionGuid);
    const OfferedGuidText& offered = ThreadsOfferedGuidText();
    if (offered.known && offered.text == text) {
        bytes.assign(offered.bytes);
        return offered.trox;
    }
    bool trox = false;
    GuidBytesInto(text, bytes, &trox);
    return trox;
}

void MakeVersionItemOfReadGuid(Indexing::FSItem::CRef fsItem, const KeskMessageBase* metadata, bool trox,
                               FSVersionItem& version) {
    // Every field is written (a value left from the last item would be wrong for this one); the
    // texts are assigned into the room they have.
    version.idxFlags = 0;
    version.metadata.clear();
    version.offset = static_cast<uint64_t>(fsItem.get(Indexing::FSItem::kOffset));
    version.appSize = static_cast<uint64_t>(fsItem.get(Indexing::FSItem::kSize));
    // The logs carry one size: a file's data goes to media as the file holds it, so its size on
    // disk is its application size, as far as the row's 32 bits reach.
    version.diskSize = static_cast<uint32_t>(std::min<uint64_t>(version.appSize, UINT32_MAX));
    version.mtime = static_cast<int32_t>(fsItem.get(Indexing::FSItem::kMtime));
    version.ctime = static_cast<int32_t>(fsItem.get(Indexing::FSItem::kChangeTime));
    version.flags = VersionFlagsOf(fsItem, trox);
    version.backupTime = static_cast<uint64_t>(fsItem.get(Indexing::FSItem::kBackupTime));
    GuidBytesInto(fsItem.get(Indexing::FSItem::kDataGuid), version.stubDataGuid);
    // A large file's stub keeps its kind; every other stub starts unresolved, for the stub
    // resolver to find its data (whether data is resolved is the index's to say, not the agent's).
    version.stubType = fsItem.get(Indexing::FSItem::kStubType) == kStubLargeFile ? kStubLargeFile : kStubPotentiallyDangling;
    if (fsItem.get(Indexing::FSItem::kAclOnly) != 0) version.idxFlags |= VersionFlags::kIdxAclOnly;
    // A large file's data arrives afterwards as extents: it stays incomplete until the job's
    // commit has checked them.
    if ((version.flags & VersionFlags::kContainer) != 0 && (version.flags & VersionFlags::kFolder) == 0) {
        version.idxFlags |= VersionFlags::kIdxIncompleteLargeFile;
    }
    // Metadata that cannot be written is left out rather than stored half. An item's metadata (a
    // security text, attributes) fits the room reserved, so it is written without growing.
    if (metadata != nullptr && !metadata->empty()) {
        version.metadata.reserve(kMetadataRoom);
        if (!WriteMetadata(*metadata, OfferedRecordOf(fsItem), version.metadata)) version.metadata.clear();
    }
    // Readers look for a version's metadata only when its index flags say it has some.
    if (!version.metadata.empty()) version.idxFlags |= VersionFlags::kIdxMetadata;
}

namespace {

// The folder's digest of prepared's item (whose path and rule it holds already), as the item's add
// asks for its parent's GUID: the folder SplitParentBaseName gives, as PathGuidDigest hashes it. A
// root has no folder. The last folder this thread worked out is kept: items come folder by folder,
// and only a folder other than the last item's is hashed and offered. The split itself is kept in
// prepared for the add.
void PrepareFolderDigest(const std::string& path, char delimiter, PreparedCommand& prepared) {
    struct LastFolder {
        bool known = false;
        bool folded = false;
        char delimiter = 0;
        std::string path;
    };
    thread_local LastFolder last;
    prepared.hasFolderDigest = false;
    // The add splits the path too: the split is kept for it.
    Utils::SplitParentBaseName(path, delimiter, prepared.pathParent, prepared.pathBase);
    prepared.hasPathSplit = true;
    if (prepared.pathParent.empty() || prepared.pathBase.empty()) return;  // a root, or a name without a folder
    const std::string_view folder(prepared.pathParent.data(), Utils::FixedLength(prepared.pathParent, delimiter));
    if (last.known && last.folded == prepared.pathFolded && last.delimiter == delimiter && last.path == folder) return;
    prepared.folder.assign(folder);
    prepared.folderDigest = prepared.pathFolded ? KeskMD5::OfFolded(folder) : KeskMD5::Of(folder);
    prepared.hasFolderDigest = true;
    last.known = true;
    last.folded = prepared.pathFolded;
    last.delimiter = delimiter;
    last.path.assign(folder);
}

}  // namespace

void PrepareItemDigests(Indexing::FSItem::CRef fsItem, bool caseSensitive, char delimiter, uint64_t job,
                        PreparedCommand& prepared) {
    // The text ObjectGuidOf hashes: the path as the view stores it, which fixing only shortens.
    const std::string& path = fsItem.get(Indexing::FSItem::kPath);
    const std::string_view text(path.data(), Utils::FixedLength(path, delimiter));
    prepared.path.assign(text);
    prepared.pathFolded = !caseSensitive;
    prepared.pathDelimiter = delimiter;
    prepared.pathDigest = prepared.pathFolded ? KeskMD5::OfFolded(text) : KeskMD5::Of(text);
    prepared.hasPathDigest = true;
    PrepareFolderDigest(path, delimiter, prepared);
    const std::string& guidText = fsItem.get(Indexing::FSItem::kVersionGuid);
    prepared.versionGuidText.assign(guidText);
    GuidBytesInto(guidText, prepared.versionGuidBytes, &prepared.versionGuidTrox);
    prepared.hasVersionGuidBytes = true;
    // A version's GUID takes its path as the agent names it, with '/' between the names: the
    // item's own text only where that is the view's delimiter.
    if (delimiter != '/') return;
    const KeskMD5::Digest objectGuid = prepared.pathFolded ? KeskMD5::Of(text) : prepared.pathDigest;
    // The row's columns as MakeVersionItemOfReadGuid writes them.
    const bool trox = prepared.versionGuidTrox;
    prepared.versionOf = VersionGuidOfRow(objectGuid, static_cast<int32_t>(fsItem.get(Indexing::FSItem::kMtime)), job,
                                          static_cast<int64_t>(static_cast<uint64_t>(fsItem.get(Indexing::FSItem::kSize))),
                                          VersionFlagsOf(fsItem, trox));
    prepared.versionGuid = VersionGuidDigestOf(prepared.versionOf);
    prepared.hasVersionGuid = true;
}

void PrepareItemMetadata(const KeskMessageBase* metadata, PreparedCommand& prepared) {
    std::string& bytes = prepared.metadataBytes;
    bytes.clear();
    prepared.securityAt = std::string::npos;
    prepared.hasMetadataBytes = true;
    if (metadata == nullptr || metadata->empty()) return;
    if (metadata->SerializeBinaryLeavingOut(kSecurityRecord, bytes, prepared.securityAt)) return;
    prepared.securityAt = std::string::npos;
    prepared.hasMetadataBytes = metadata->SerializeBinary(bytes) == 0;
}

void SplitItemPath(const std::string& path, char delimiter, std::string& parent, std::string& base) {
    const PreparedCommand* offered = OfferedRecordOfPath(path, delimiter);
    if (offered != nullptr && offered->hasPathSplit) {
        parent.assign(offered->pathParent);
        base.assign(offered->pathBase);
        return;
    }
    Utils::SplitParentBaseName(path, delimiter, parent, base);
}

PreparedItemOffer::PreparedItemOffer(const PreparedCommand& prepared) : m_outer(ThreadsOfferedRecord()) {
    OfferPreparedDigests(prepared);
    ThreadsOfferedRecord() = &prepared;
}

PreparedItemOffer::~PreparedItemOffer() { ThreadsOfferedRecord() = m_outer; }

void OfferPreparedDigests(const PreparedCommand& prepared) {
    if (prepared.hasPathDigest) OfferPathDigest(prepared.path, prepared.pathFolded, prepared.pathDigest);
    if (prepared.hasFolderDigest) OfferFolderPathDigest(prepared.folder, prepared.pathFolded, prepared.folderDigest);
    if (prepared.hasVersionGuid) OfferVersionGuidDigest(prepared.versionOf, prepared.versionGuid);
    if (prepared.hasVersionGuidBytes) {
        // Copied into the thread's own room: nothing the reader's thread made is kept here.
        OfferedGuidText& offered = ThreadsOfferedGuidText();
        offered.text.assign(prepared.versionGuidText);
        offered.bytes.assign(prepared.versionGuidBytes);
        offered.trox = prepared.versionGuidTrox;
        offered.known = true;
    }
}

}  // namespace I2::FSItemRecords
