#include "core/VirtualServerCaseRule.h"

#include "core/CoreRecords.h"
#include "vm/IdxVSAApp.h"

namespace I2 {

KeskError VirtualServerCaseSensitivity(IdxCTreeApp& app, const db_params_t& params, bool& caseSensitive) {
    auto* vsa = dynamic_cast<IdxVSAApp*>(&app);
    if (vsa == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, -1,
                                       "Internal error when trying to find case "
                                       "sensitivity for Virtual Server apptype");
    }
    if (vsa->IsDbOpen()) {
        caseSensitive = vsa->getIsCaseSensitive();
        return KeskError();
    }
    KeskError err = vsa->OpenDb(params, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    caseSensitive = vsa->getIsCaseSensitive();
    err = vsa->CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
