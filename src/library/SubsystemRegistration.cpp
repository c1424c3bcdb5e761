/*
 * Runs the registration functions of the subsystems in a fixed sequence, core first and
 * applications last, behind one process-wide flag.
 */
#include "library/SubsystemRegistration.h"

#include <mutex>

#include "apps/AppsRegistration.h"
#include "browse/BrowseRegistration.h"
#include "core/CoreRegistration.h"
#include "crosscomponent/CrossComponentRegistration.h"
#include "indexlogs/IndexLogsRegistration.h"
#include "maintenance/MaintenanceRegistration.h"
#include "playback/PlaybackRegistration.h"
#include "qualify/QualifyRegistration.h"
#include "restore/RestoreRegistration.h"
#include "results/ResultsRegistration.h"
#include "snapshot/SnapshotRegistration.h"
#include "stubs/StubsRegistration.h"
#include "vm/VmRegistration.h"

namespace I2 {

void RegisterSubsystems() {
    static std::once_flag registered;
    // Threads that arrive during the first run wait for it. If a registration throws, the flag
    // stays unset and the next call starts again from RegisterCore, so registrations must bear
    // being repeated.
    std::call_once(registered, [] {
        RegisterCore();
        RegisterQualify();
        RegisterResults();
        RegisterPlayback();
        RegisterBrowse();
        RegisterRestore();
        RegisterSnapshot();
        RegisterCrossComponent();
        RegisterStubs();
        RegisterMaintenance();
        RegisterSnapshot();
        RegisterIndexLogs();
        RegisterVm();
        RegisterApps();
    });
}

}  // namespace I2
