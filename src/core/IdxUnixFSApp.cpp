#include "core/IdxUnixFSApp.h"

#include "stubs/StubbingMetadata.h"
#include "core/TapzoRestore.h"
#include "core/ValidityParam.h"
#include "indexdb/IndexTables.h"

namespace I2 {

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

KeskError IdxUnixFSApp::FillValidityParam(databrowse::BrowseRequest& request, CommonView* commonView,
                                          ValidityParam_t& params) {
    KeskError result = IdxFSApp::FillValidityParam(request, commonView, params);
    // Set whatever the file-system fill answered: a tapzo volume restore needs the flag either way.
    if (IsTapzoRestoreForVolumes(request, getDelimiter())) params.forRestore = true;
    return result;
}

}  // namespace I2
