// The IdxFSApp operations whose bodies belong to subsystems not built yet. Each answers error 150
// (a flag false, a pointer null, nothing for no result) until its subsystem replaces it here.
#include "core/IdxFSApp.h"

#include "core/BrowseState.h"
#include "core/MountPointInfo.h"
#include "core/NotSupportedYet.h"
#include "core/TreeMap.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "messages/MessageClasses.h"

namespace I2 {

KeskError IdxFSApp::FetchMountPointToComponentMapForLiveBrowse(const db_params_t&, VersionFilters_t&,
                                                               std::map<std::string, std::string>&) {
    return NotSupportedYet(IDX_HERE, "FetchMountPointToComponentMapForLiveBrowse");
}


KeskError IdxFSApp::GetMountPointInfoForLiveBrowse(FSView*, VersionFilters_t&, std::map<std::string, MountPointInfo>&,
                                                   BinGuidStr_t*) {
    return NotSupportedYet(IDX_HERE, "GetMountPointInfoForLiveBrowse");
}

KeskError IdxFSApp::DoLiveBrowse(browse_info_t&, databrowse::BrowseRequest&, BrowseResponseHandler*) {
    return NotSupportedYet(IDX_HERE, "DoLiveBrowse");
}

KeskError IdxFSApp::DoLiveRestore(databrowse::BrowseRequest&, BrowseResponseHandler*, RestoreResultProcessor&) {
    return NotSupportedYet(IDX_HERE, "DoLiveRestore");
}

void IdxFSApp::SetFilterPathsForLiveBrowseReq(const std::string&, databrowse::BrowseRequest&) {}

KeskError IdxFSApp::NarrowDownRelevantMountPaths(databrowse::BrowseRequest&, std::map<std::string, MountPointInfo>&,
                                                 bool&) {
    return NotSupportedYet(IDX_HERE, "NarrowDownRelevantMountPaths");
}

}  // namespace I2
