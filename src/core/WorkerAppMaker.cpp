/*
 * Makes applications through a replaceable function pointer.
 */
#include "core/WorkerAppMaker.h"

#include <atomic>

#include "core/AppTypeTable.h"

namespace I2 {

namespace {

std::atomic<AppMaker> g_appMaker{nullptr};

}  // namespace

IdxCTreeApp* MakeWorkerApp(unsigned long appType) {
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    AppMaker maker = g_appMaker.load();
    return maker != nullptr ? maker(appType) : AppTypeTable::Make(appType);
}

void SetAppMakerForTests(AppMaker maker) { g_appMaker.store(maker); }

}  // namespace I2
