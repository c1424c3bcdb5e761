// Registers what the virtual-machine applications serve with core: their application types with
// the factory's table. Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterVm();

}  // namespace I2
