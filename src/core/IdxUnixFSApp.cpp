#include "core/IdxUnixFSApp.h"

#include "core/TapzoRestore.h"
#include "core/ValidityParam.h"

namespace I2 {

IdxUnixFSApp::~IdxUnixFSApp() = default;

KeskError IdxUnixFSApp::FillValidityParam(databrowse::BrowseRequest& request, CommonView* commonView,
                                          ValidityParam_t& params) {
    KeskError result = IdxFSApp::FillValidityParam(request, commonView, params);
    // Set whatever the file-system fill answered: a tapzo volume restore needs the flag either way.
    if (IsTapzoRestoreForVolumes(request, getDelimiter())) params.forRestore = true;
    return result;
}

}  // namespace I2
