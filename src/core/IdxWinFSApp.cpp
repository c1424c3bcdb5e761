#include "core/IdxWinFSApp.h"

#include "stubs/StubbingMetadata.h"
#include "indexdb/IndexTables.h"

namespace I2 {

KeskError IdxWinFSApp::FillMetaDataForStubbingPhase(VersionTableCursor& version, databrowse::BrowseData& item,
                                                    FSView* view) {
    // A missing view, record or field leaves the item as it is: the hook never fails the filter.
    if (view == nullptr) return KeskError();
    IdxMetadata::IdxMetaData stored;
    if (!ReadStoredVersionMetadata(*view, version.GetVersionId(), stored)) return KeskError();
    if (!stored.has(IdxMetadata::IdxMetaData::kSection39)) return KeskError();
    CopyMetadataValueToItem(stored, item, IdxMetadata::IdxMetaData::kSection39, IdxMetadata::Section39::kValue1);
    return KeskError();
}

}  // namespace I2
