#include "stubs/StubbingMetadata.h"

#include "base/EvDebug.h"
#include "indexdb/FSView.h"

namespace I2 {

namespace {

// The response item's advanced record (field 9/21) and, inside it, the metadata record (11/14).
constexpr uint32_t kAdvancedNumber = 9;
constexpr uint32_t kAdvancedIndex = 21;
constexpr int kAdvancedModule = 100;
constexpr int kAdvancedType = 93;
constexpr uint32_t kItemMetadataNumber = 11;
constexpr uint32_t kItemMetadataIndex = 14;
constexpr int kItemMetadataType = 93;

}  // namespace

bool ReadStoredVersionMetadata(FSView& view, uint64_t versionId, IdxMetadata::IdxMetaData& metadata) {
    MetaDataTableCursor* record = view.GetMetaDataTable()->SearchByVersionId(versionId, 0);
    const std::string* read = record == nullptr ? nullptr : record->ValueRead();
    if (read == nullptr) return false;
    const std::string& value = *read;
    BinaryBuffer buffer;
    buffer.SetReadBuffer(value.data(), value.size(), true);
    KeskError error;
    if (metadata.UnserializeBinary(buffer, &error) != 0) {
        EvDebug log;
        log.Debug(__PRETTY_FUNCTION__, "Failed to read the metadata of version [%llu]: %s",
                  static_cast<unsigned long long>(versionId), error.AsString().c_str());
        return false;
    }
    return true;
}

}  // namespace I2
