// Registers what the browse subsystem serves with core's browse dispatch (core/BrowseOperations.h):
// the browse, find, filtered-browse, versions, path-translation and find-by-GUID operations, and the
// steps every browse-type request takes first (its queries converted, the view's archive-file filter
// filled), and the version filters of core's browse job (core/SubsystemSteps.h). Run once by the
// library's registration.
#pragma once

namespace I2 {

void RegisterBrowse();

}  // namespace I2
