// What the stubbing hooks of the file-system applications share: reading a version's stored
// metadata from a view, and reaching the metadata record of a response item. No state; the view
// and the item belong to the caller's thread.
#pragma once

#include <cstdint>

#include "messages/MessageClasses.h"

namespace I2 {

class FSView;

// Reads the stored metadata of versionId from the view's metadata table into metadata. False when
// the view holds no record for the version, or the record does not read back (logged).
bool ReadStoredVersionMetadata(FSView& view, uint64_t versionId, IdxMetadata::IdxMetaData& metadata);

// Copies the integer value of sub-object section of the stored metadata into the same place of the
// item's metadata record, making the item's advanced record, metadata record and sub-object as needed.
template <class Section>
void CopyMetadataValueToItem(const IdxMetadata::IdxMetaData& stored, databrowse::BrowseData& item,
                             const KeskObjectField<IdxMetadata::IdxMetaData, Section>& section,
                             const KeskIntField<Section>& value) {
    const int64_t copied = stored.get(section).get(value);
    item.edit(databrowse::BrowseData::kAdvanced)
        .edit(databrowse::BrowseDataAdvanced::kMetadata)
        .edit(section)
        .set(value, copied);
}

}  // namespace I2
