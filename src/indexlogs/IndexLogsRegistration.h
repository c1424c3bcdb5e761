// Registers what the index-log subsystem serves with core's browse dispatch
// (core/BrowseOperations.h): the generation of index logs; and the download-index request of core's
// browse handler (core/SubsystemSteps.h). Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterIndexLogs();

}  // namespace I2
