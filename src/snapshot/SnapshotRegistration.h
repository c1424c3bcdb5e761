// Registers what the snapshot subsystem serves with core: the live browse of file-system
// snapshots among the browse dispatch's operations. Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterSnapshot();

}  // namespace I2
