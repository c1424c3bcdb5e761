// The IdxCTreeApp operations whose bodies belong to subsystems not built yet. Each answers error
// 150 (a flag false) until its subsystem replaces it here.
#include "core/IdxCTreeApp.h"

#include "core/NotSupportedYet.h"

namespace I2 {

KeskError IdxCTreeApp::ShouldDoLiveBrowse(databrowse::BrowseRequest&, std::map<BinGuidStr_t, JobInfo_t>&,
                                          std::vector<BinGuidStr_t>&) {
    return NotSupportedYet(IDX_HERE, "ShouldDoLiveBrowse");
}

}  // namespace I2
