// Registers what the snapshot and block-level extent subsystem serves with core: the browse
// operations it answers (the live browse of file-system snapshots, the extent browse, the extent
// bitmap). Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterSnapshot();

}  // namespace I2
