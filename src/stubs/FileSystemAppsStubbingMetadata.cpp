// The file-system applications' metadata of a stubbing candidate: the value of the stored version
// metadata that the stubbing phase hands on with each item (the Windows application's section 39,
// the Unix application's extent field of a container).
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"
#include "indexdb/IndexTables.h"
#include "stubs/StubbingMetadata.h"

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

KeskError IdxUnixFSApp::FillMetaDataForStubbingPhase(VersionTableCursor& version, databrowse::BrowseData& item,
                                                     FSView* view) {
    if ((version.GetFlags() & VersionFlags::kContainer) == 0) return KeskError();
    // A missing view, record or field leaves the item as it is: the hook never fails the filter.
    if (view == nullptr) return KeskError();
    IdxMetadata::IdxMetaData stored;
    if (!ReadStoredVersionMetadata(*view, version.GetVersionId(), stored)) return KeskError();
    if (!stored.has(IdxMetadata::IdxMetaData::kExtents)) return KeskError();
    if (!stored.get(IdxMetadata::IdxMetaData::kExtents).has(IdxMetadata::ExtentMetadata::kField3)) return KeskError();
    CopyMetadataValueToItem(stored, item, IdxMetadata::IdxMetaData::kExtents, IdxMetadata::ExtentMetadata::kField3);
    return KeskError();
}

}  // namespace I2
