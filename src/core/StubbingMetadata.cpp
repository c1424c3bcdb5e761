/*
 * Decodes a version's stored metadata from a view's table, and copies single integers from such
 * metadata into the nested records of a response item. The two functions share no state; the copy
 * does not check that the metadata was read.
 */
#include "core/StubbingMetadata.h"

#include "base/EvDebug.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

// The response item's advanced record (field 9/21) and, inside it, the metadata record (11/14).
constexpr uint32_t kBrowseDataClassHash = 0x64fd9174;
constexpr uint32_t kAdvancedNumber = 9;
constexpr uint32_t kAdvancedIndex = 21;
constexpr uint32_t kAdvancedHash = 0x32eaec;
constexpr int kAdvancedModule = 100;
constexpr int kAdvancedType = 93;
constexpr uint32_t kAdvancedClassHash = 0x64d022b6;
constexpr uint32_t kItemMetadataNumber = 11;
constexpr uint32_t kItemMetadataIndex = 14;
constexpr uint32_t kItemMetadataHash = 0x8ccff9;
constexpr int kItemMetadataType = 93;

}  // namespace

bool ReadStoredVersionMetadata(FSView& view, uint64_t versionId, IdxMetadata::IdxMetaData& metadata) {
    MetaDataTableCursor* record = view.GetMetaDataTable()->SearchByVersionId(versionId, 0);
    // A version without a usable record returns false silently; only a record that fails to decode
    // is logged.
    if (record == nullptr || !record->IsOK()) return false;
    const std::string& value = record->GetValue();
    BinaryBuffer buffer;
    buffer.SetReadBuffer(value.data(), value.size(), true);
    KeskError error;
    // The decoder fills the caller's object directly, so after false its content must not be
    // relied on.
    if (metadata.UnserializeBinary(buffer, &error) != 0) {
        EvDebug log;
        log.Debug(__PRETTY_FUNCTION__, "Failed to read the metadata of version [%llu]: %s",
                  static_cast<unsigned long long>(versionId), error.AsString().c_str());
        return false;
    }
    return true;
}

void CopyMetadataValueToItem(const IdxMetadata::IdxMetaData& stored, databrowse::BrowseData& item, uint32_t number,
                             uint32_t fieldHash, int type, uint32_t sectionClassHash, uint32_t valueIndex,
                             uint32_t valueHash) {
    using namespace StubbingMetadataFields;
    const KeskMessageBase& section =
        stored.getObjectAccessor(number, number, kMetadataModule, type, kMetaDataClassHash, fieldHash);
    const int64_t value = section.getint64(valueIndex, sectionClassHash, valueHash);

    // Each level is addressed with its parent's class hash and its own field hash, so the calls
    // must descend in this order. For the extents value the path is 9/21, then 11/14, then 50/50,
    // then integer 3.
    KeskMessageBase& advanced = item.getObjectAccessor(true, true, kAdvancedNumber, kAdvancedIndex, kAdvancedModule,
                                                       kAdvancedType, kBrowseDataClassHash, kAdvancedHash);
    KeskMessageBase& metadata =
        advanced.getObjectAccessor(true, true, kItemMetadataNumber, kItemMetadataIndex, kMetadataModule,
                                   kItemMetadataType, kAdvancedClassHash, kItemMetadataHash);
    // The sub-object's number serves as its index too, matching the stored side, so the value
    // lands in the same place.
    KeskMessageBase& target =
        metadata.getObjectAccessor(true, true, number, number, kMetadataModule, type, kMetaDataClassHash, fieldHash);
    target.setint64(valueIndex, valueIndex, value, sectionClassHash, valueHash);
}

}  // namespace I2
