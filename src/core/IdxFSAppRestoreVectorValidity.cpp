// IdxFSApp: whether a restore vector left by an earlier attempt of a job is complete, for the
// synthetic full, which answers a retried job from it.
#include "core/IdxFSApp.h"
#include "core/RestoreVector.h"

namespace I2 {

KeskError IdxFSApp::IsRestoreVectorValid(const std::string& dir, bool& valid) {
    KeskError err = Utils::IsRstVectorValid(dir, valid, "");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
