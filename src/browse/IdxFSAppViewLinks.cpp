// Browse-view links: paths of a link view that stand for content of the index's default view.
#include "core/IdxFSApp.h"
#include "core/NotSupportedYet.h"

namespace I2 {

KeskError IdxFSApp::CheckAndResolveBrowseViewLinks(std::set<std::string>&, databrowse::BrowseRequest&,
                                                   BrowseResponseHandler*, FSView*, SessionCache*,
                                                   RestoreResultProcessor*) {
    return NotSupportedYet(IDX_HERE, "CheckAndResolveBrowseViewLinks");
}

}  // namespace I2
