/*
 * Finds a version's row in the view's metadata table and decodes its bytes into the caller's
 * object; a missing row gives a silent false, a decoding failure a logged one.
 */
#include "stubs/StubbingMetadata.h"

#include "base/EvDebug.h"
#include "indexdb/FSView.h"

namespace I2 {

bool ReadStoredVersionMetadata(FSView& view, uint64_t versionId, IdxMetadata::IdxMetaData& metadata) {
    MetaDataTableCursor* record = view.GetMetaDataTable()->SearchByVersionId(versionId, 0);
    const std::string* read = record == nullptr ? nullptr : record->ValueRead();
    if (read == nullptr) return false;
    const std::string& value = *read;
    BinaryBuffer buffer;
    buffer.SetReadBuffer(value.data(), value.size(), true);
    KeskError error;
    // Decoding writes straight into the caller's object, so after false its contents are not to be
    // relied on.
    if (metadata.UnserializeBinary(buffer, &error) != 0) {
        EvDebug log;
        log.Debug(__PRETTY_FUNCTION__, "Failed to read the metadata of version [%llu]: %s",
                  static_cast<unsigned long long>(versionId), error.AsString().c_str());
        return false;
    }
    return true;
}

}  // namespace I2
