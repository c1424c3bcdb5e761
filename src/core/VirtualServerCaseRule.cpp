/*
 * Reads the case flag from the open database, or opens one just for the question.
 */
#include "core/VirtualServerCaseRule.h"

#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"

namespace I2 {

KeskError VirtualServerCaseSensitivity(IdxCTreeApp& app, const db_params_t& params, bool& caseSensitive) {
    auto* vsa = dynamic_cast<IdxFSApp*>(&app);
    if (vsa == nullptr || !vsa->IsVirtualServerApp()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, -1,
                                       "Internal error when trying to find case "
                                       "sensitivity for Virtual Server apptype");
    }
    const db_params_t open = vsa->getDBParams();
    // Group and name must both be set to count as open.
    if (!open.dbGroup.empty() && !open.dbName.empty()) {
        caseSensitive = vsa->getIsCaseSensitive();
        return KeskError();
    }
    KeskError err = vsa->OpenDb(params, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Read before the close, because the flag belongs to the open database; a failing close
    // returns its error with caseSensitive already set.
    caseSensitive = vsa->getIsCaseSensitive();
    err = vsa->CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
