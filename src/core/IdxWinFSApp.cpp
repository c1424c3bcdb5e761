#include "core/IdxWinFSApp.h"

#include "core/StubbingMetadata.h"
#include "indexdb/IndexTables.h"

namespace I2 {

KeskError IdxWinFSApp::FillMetaDataForStubbingPhase(VersionTableCursor& version, databrowse::BrowseData& item,
                                                    FSView* view) {
    using namespace StubbingMetadataFields;
    // A missing view, record or field leaves the item as it is: the hook never fails the filter.
    if (view == nullptr) return KeskError();
    IdxMetadata::IdxMetaData stored;
    if (!ReadStoredVersionMetadata(*view, version.GetVersionId(), stored)) return KeskError();
    if (!stored.isSet(kSection39Number, kMetaDataClassHash, kSection39Hash)) return KeskError();
    CopyMetadataValueToItem(stored, item, kSection39Number, kSection39Hash, kSection39Type, kSection39ClassHash,
                            kSection39ValueIndex, kSection39ValueHash);
    return KeskError();
}

}  // namespace I2
