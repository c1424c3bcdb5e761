#include "core/SubsystemSteps.h"

namespace I2 {

SubsystemSteps& SubsystemSteps::Registered() {
    static SubsystemSteps* steps = new SubsystemSteps();  // never destroyed: workers may run during exit
    return *steps;
}

KeskError SubsystemSteps::NotServed(const FXCodeLocation& where, const char* step) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "No subsystem serves the step [%s]", step);
}

}  // namespace I2
