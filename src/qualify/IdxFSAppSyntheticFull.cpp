// IdxFSApp: the file-system qualifier and the synthetic full the browse dispatch runs with it.
#include <memory>

#include "core/IdxFSApp.h"
#include "core/NotSupportedYet.h"
#include "qualify/FSQualifier.h"

namespace I2 {

// The caller owns the new qualifier and must delete it; QualifyForSyntheticFull does so through
// its unique_ptr.
FSQualifier* IdxFSApp::GetQualifier() { return new FSQualifier(); }

// Initialize must succeed before either driver runs, since it hands the qualifier this
// application, the request and the response handler. The qualifier lives for this one call.
KeskError IdxFSApp::QualifyForSyntheticFull(databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                                            bool blockLevel) {
    std::unique_ptr<FSQualifier> qualifier(GetQualifier());
    if (qualifier == nullptr) {
        return NotSupportedYet(IDX_HERE, blockLevel ? "DoSyntheticFullForBlockLevel" : "SyntheticFull");
    }
    KeskError err = qualifier->Initialize(this, request, handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = blockLevel ? qualifier->DoSyntheticFullForBlockLevel() : qualifier->SyntheticFull();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
