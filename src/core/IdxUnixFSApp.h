// IdxUnixFSApp is the Unix file-system application: paths use the slash and compare with regard to
// case, except for application type 63, whose databases are case-insensitive and whose GUIDs are
// computed at playback. No members of its own; thread rules as IdxFSApp.
#pragma once

#include "core/IdxExport.h"
#include "core/IdxFSApp.h"

namespace I2 {

class IDX_EXPORT IdxUnixFSApp : public IdxFSApp {
public:
    // The one Unix file-system type that is case-insensitive and computes GUIDs at playback.
    static constexpr unsigned long kCaseInsensitiveAppType = 63;

    IdxUnixFSApp() = default;
    ~IdxUnixFSApp() override;  // out of line: core holds the class's table

    char getDelimiter() override { return '/'; }
    bool getIsCaseSensitive() override { return getAppType() != kCaseInsensitiveAppType; }
    bool ShouldComputeGuidsAtPlayback() override { return getAppType() == kCaseInsensitiveAppType; }
    // For a version with flag bit 28, copies index 3 of metadata field 50 into the response item.
    KeskError FillMetaDataForStubbingPhase(VersionTableCursor& version, databrowse::BrowseData& item,
                                           FSView* view) override;
    // The file-system fill, then the volume restore flag for a tapzo restore of whole volumes.
    KeskError FillValidityParam(databrowse::BrowseRequest& request, CommonView* commonView,
                                ValidityParam_t& params) override;
};

}  // namespace I2
