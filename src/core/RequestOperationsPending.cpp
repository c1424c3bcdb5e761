// The request operations and follow-up workers whose bodies belong to subsystems not built yet
// (backup-set split, live update). Each gives up on its request with error 150
// the way the finished operation reports a failure, so that the requester still hears the outcome
// where the request family answers; each is replaced here by its subsystem.
#include <memory>

#include "core/IdxCTreeApp.h"
#include "core/NotSupportedYet.h"
#include "core/RequestWorkerSupport.h"
#include "framework/MsgHandlerParam.h"

namespace I2 {

namespace {

// A follow-up worker that is not built yet: logs and drops its handler parameter.
void* DropRequest(void* arg, const char* operation) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param) return nullptr;
    const KeskError err = NotSupportedYet(IDX_HERE, operation);
    EvDebug log;
    log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Dropping request on session handle [%lld]. Error:[%s]",
                 static_cast<long long>(param->GetSessionHandle()), err.GetText().c_str());
    return nullptr;
}

}  // namespace

void* IdxCTreeApp::PrepareSplitBackupsetReq(void* arg) { return DropRequest(arg, "PrepareSplitBackupsetReq"); }

}  // namespace I2
