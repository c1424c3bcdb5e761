// The IdxFSApp operations whose bodies belong to subsystems not built yet. Each answers error 150
// (a flag false, a pointer null, nothing for no result) until its subsystem replaces it here.
#include "core/IdxFSApp.h"

#include "core/BrowseInfo.h"
#include "core/MountPointInfo.h"
#include "core/NotSupportedYet.h"
#include "core/TreeMap.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "messages/MessageClasses.h"

namespace I2 {

// Until snapshots can be read, a version is restored from its own archive file.
KeskError IdxFSApp::ApplySnapOptimizer(FSView*, VersionTableCursor&, VersionFilters_t&,
                                       std::map<std::string, std::vector<unsigned int>>&) {
    return KeskError();
}

KeskError IdxFSApp::ExtentBrowse(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*) {
    return NotSupportedYet(IDX_HERE, "ExtentBrowse");
}

KeskError IdxFSApp::RestoreExtentsForVolume(const std::string&, databrowse::BrowseRequest&, VersionFilters_t&,
                                            BrowseResponseHandler*, RestoreResultProcessor*, unsigned int&,
                                            std::string&, unsigned long, TVarlenSortCache*) {
    return NotSupportedYet(IDX_HERE, "RestoreExtentsForVolume");
}

KeskError IdxFSApp::HandleFsExtentBrowseResponse(FSView*, databrowse::BrowseRequest&, int, const std::string&,
                                                 databrowse::BrowseData&, unsigned int, unsigned long,
                                                 BrowseResponseHandler*, RestoreResultProcessor*, TVarlenSortCache*,
                                                 const char*, unsigned long) {
    return NotSupportedYet(IDX_HERE, "HandleFsExtentBrowseResponse");
}

KeskError IdxFSApp::QualifyExtentsForContainerFile(FSView*, VersionTableCursor&, databrowse::BrowseRequest&,
                                                   VersionFilters_t&, bool&, BrowseResponseHandler*,
                                                   std::map<BinGuidStr_t, Utils::BitMappedValue>&, unsigned int,
                                                   RestoreResultProcessor*, TVarlenSortCache*, const char*) {
    return NotSupportedYet(IDX_HERE, "QualifyExtentsForContainerFile");
}

KeskError IdxFSApp::FetchIdxExtentBitmap(databrowse::BrowseRequest&, BrowseResponseHandler*) {
    return NotSupportedYet(IDX_HERE, "FetchIdxExtentBitmap");
}

}  // namespace I2
