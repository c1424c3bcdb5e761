// What the stubbing hooks of the file-system applications share: reading a version's stored
// metadata from a view, and reaching the metadata record of a response item. No state; the view
// and the item belong to the caller's thread.
#pragma once

#include <cstdint>

#include "messages/MessageClasses.h"

namespace I2 {

class FSView;

// Field addresses of the metadata values the stubbing hooks copy.
namespace StubbingMetadataFields {
inline constexpr uint32_t kMetaDataClassHash = 0x65f4850c;  // IdxMetadata::IdxMetaData (101, 93)
inline constexpr uint32_t kSection39Number = 14;
inline constexpr uint32_t kSection39Hash = 0x9736f3;
inline constexpr int kSection39Type = 39;
inline constexpr uint32_t kSection39ClassHash = 0x65304e0a;
inline constexpr uint32_t kSection39ValueIndex = 1;
inline constexpr uint32_t kSection39ValueHash = 0x6d7bd7;
inline constexpr uint32_t kExtentsNumber = 50;
inline constexpr uint32_t kExtentsHash = 0xead134;
inline constexpr int kExtentsType = 115;
inline constexpr uint32_t kExtentsClassHash = 0x65b6cd34;
inline constexpr uint32_t kExtentsValueIndex = 3;
inline constexpr uint32_t kExtentsValueHash = 0x282b9d;
inline constexpr int kMetadataModule = 101;
}  // namespace StubbingMetadataFields

// Reads the stored metadata of versionId from the view's metadata table into metadata. False when
// the view holds no record for the version, or the record does not read back (logged).
bool ReadStoredVersionMetadata(FSView& view, uint64_t versionId, IdxMetadata::IdxMetaData& metadata);

// Copies the integer at valueIndex of sub-object `number` of the stored metadata into the same
// place of the item's metadata record, making the item's advanced record, metadata record and
// sub-object as needed.
void CopyMetadataValueToItem(const IdxMetadata::IdxMetaData& stored, databrowse::BrowseData& item, uint32_t number,
                             uint32_t fieldHash, int type, uint32_t sectionClassHash, uint32_t valueIndex,
                             uint32_t valueHash);

}  // namespace I2
