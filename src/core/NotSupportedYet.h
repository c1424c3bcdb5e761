// The answer of an application operation whose body belongs to a subsystem that is not built yet:
// error 150 (unsupported) naming the operation. Kept in one place so each subsystem finds and
// replaces its operations easily.
#pragma once

#include "base/KeskError.h"

namespace I2 {

KeskError NotSupportedYet(const FXCodeLocation& where, const char* operation);

}  // namespace I2
