// Registers what the stub subsystem serves: the resolution of potentially dangling stubs that a
// job's commit runs once its index changes are committed, and the stubbing-candidates operation of
// core's browse dispatch. Run once by the library's registration.
#pragma once

namespace I2 {

void RegisterStubs();

}  // namespace I2
