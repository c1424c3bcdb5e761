// Registers what the maintenance subsystem serves with core's browse dispatch
// (core/BrowseOperations.h): the live update (erase, tagging, extent updates); and with core's
// handlers (core/SubsystemSteps.h): the upgrade chain of an older database, lock and data-validation
// requests, and the workers of database validation, compaction and the deletion or split a
// compaction request asks for, and live update. Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterMaintenance();

}  // namespace I2
