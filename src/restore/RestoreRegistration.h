// Registers what the restore subsystem serves with core's browse dispatch (core/BrowseOperations.h):
// restore, restore of all versions, volume and live restore, list media, reference copy, and the
// synthetic full, whose answer is a restore vector kept in the session's restore cache. Run once by
// the library's registration.
#pragma once

namespace I2 {

void RegisterRestore();

}  // namespace I2
