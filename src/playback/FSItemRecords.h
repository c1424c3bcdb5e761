// What playback makes of a file-system item for the index store: GUID texts as the 16 bytes the
// tables key on, the version record of an item, and the digests of an item prepared ahead of its
// add. Pure functions, but for the offer of prepared digests to the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "framework/PreparedCommand.h"
#include "indexdb/FSView.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"

namespace I2::FSItemRecords {

// The 16 bytes of a 32-hexadecimal-character GUID text, a leading "trox_" left out; empty when the
// text is no such GUID. hadTroxPrefix (may be null) says whether the prefix was there.
std::string GuidBytes(const std::string& text, bool* hadTroxPrefix = nullptr);
// The same into bytes, whose room serves again.
void GuidBytesInto(const std::string& text, std::string& bytes, bool* hadTroxPrefix = nullptr);
// The 32 lower-case hexadecimal characters of 16 GUID bytes.
std::string GuidText(const std::string& bytes);
// The object GUID text of a path (folded to lower case for a case-insensitive application), and
// its 16 bytes in bytes when not null. The text answered is the calling thread's own copy: it stays
// valid until that thread's next call of it or of ObjectGuidBytesOf, so a caller keeping it copies it.
const std::string& ObjectGuidOf(const std::string& path, bool caseSensitive, char delimiter,
                                std::string* bytes = nullptr);
// The 16 bytes of that GUID alone, into bytes: the text is not made. The digest of a
// PreparedItemOffer's record serves where it was made for path under the same rule.
void ObjectGuidBytesOf(const std::string& path, bool caseSensitive, char delimiter, std::string& bytes);
// The version record of an Indexing::FSItem; metadata (IdxMetadata::IdxMetaData) is stored in its
// binary form when it holds anything. The second form writes it over version, whose texts keep
// their room for the next item.
FSVersionItem MakeVersionItem(Indexing::FSItem::CRef fsItem, const KeskMessageBase* metadata);
void MakeVersionItem(Indexing::FSItem::CRef fsItem, const KeskMessageBase* metadata, FSVersionItem& version);
// The version GUID of an Indexing::FSItem, as MakeVersionItem reads it: its 16 bytes into bytes
// (empty for none), and whether its text had the trox prefix.
bool ReadVersionGuid(Indexing::FSItem::CRef fsItem, std::string& bytes);
// MakeVersionItem of an item whose version GUID ReadVersionGuid has read into version.versionGuid
// already, answering trox: a caller that needs the GUID before the record reads it once. The
// metadata's binary form is the one prepared (PrepareItemMetadata) when a PreparedItemOffer of the
// calling thread holds it for an item of this path and version GUID.
void MakeVersionItemOfReadGuid(Indexing::FSItem::CRef fsItem, const KeskMessageBase* metadata, bool trox,
                               FSVersionItem& version);

// Works out into prepared, from the item alone, what its add would: the object GUID of its path
// under the application's rule (caseSensitive, delimiter), the folder and name its path splits
// into, the GUID its version derives in a view of the job job when the row stores what the item
// carries, and the bytes of the version GUID it carries (ReadVersionGuid). Any thread.
void PrepareItemDigests(Indexing::FSItem::CRef fsItem, bool caseSensitive, char delimiter, uint64_t job,
                        PreparedCommand& prepared);
// Writes into prepared the binary form of an item's metadata (IdxMetadata::IdxMetaData; null or
// empty: none) as MakeVersionItemOfReadGuid stores it, but for the bytes of its security record,
// whose text the item's add rewrites. Any thread.
void PrepareItemMetadata(const KeskMessageBase* metadata, PreparedCommand& prepared);
// Utils::SplitParentBaseName of path, the split prepared when a PreparedItemOffer of the calling
// thread holds one for path, as the view stores it, under delimiter.
void SplitItemPath(const std::string& path, char delimiter, std::string& parent, std::string& base);
// Offers what prepared holds to the calling thread's next hashes (see PreparedCommand.h).
void OfferPreparedDigests(const PreparedCommand& prepared);

// Offers prepared, the record of the command the calling thread plays next, while it lives: its
// digests as OfferPreparedDigests does, and its path's digest and split and its metadata form to
// the add of the item it was made for. Made around one command's play, on the stack of the playing thread; prepared must outlive
// it. An offer made inside another stands in for it until its end.
class PreparedItemOffer {
public:
    explicit PreparedItemOffer(const PreparedCommand& prepared);
    ~PreparedItemOffer();
    PreparedItemOffer(const PreparedItemOffer&) = delete;
    PreparedItemOffer& operator=(const PreparedItemOffer&) = delete;

private:
    const PreparedCommand* m_outer;  // the offer this one stands in for; null for none
};

}  // namespace I2::FSItemRecords
