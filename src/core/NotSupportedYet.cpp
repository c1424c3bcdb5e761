/*
 * Builds error 150 at the location the caller passes; operation must not be null.
 */
#include "core/NotSupportedYet.h"

namespace I2 {

KeskError NotSupportedYet(const FXCodeLocation& where, const char* operation) {
    return FXErrorUtil::ErrorErrNo(where, 150, "%s is not supported yet", operation);
}

}  // namespace I2
