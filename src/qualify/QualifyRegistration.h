// Registers what the qualification subsystem serves with core's request handlers
// (core/SubsystemSteps.h): the retention routine of a pruning request. Run once by the library's
// registration.
#pragma once

namespace I2 {

void RegisterQualify();

}  // namespace I2
