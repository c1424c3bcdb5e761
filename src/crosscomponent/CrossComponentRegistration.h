// Registers what the cross-component subsystem serves with core's browse handler and job
// (core/SubsystemSteps.h): the fan-out of a browse over several views or components, and the
// workers of a browse across servers and across checkpoint databases. Run once by the library's
// registration.
#pragma once

namespace I2 {

void RegisterCrossComponent();

}  // namespace I2
