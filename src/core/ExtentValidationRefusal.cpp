/*
 * Builds and recognises one fixed refusal; the error number alone cannot identify it, because
 * other failed extent validations carry 1014 too, so the text must match as well.
 */
#include "core/ExtentValidationRefusal.h"

namespace I2 {

namespace {

constexpr const char* kRefusalText = "Zemlo platform is not supported for running Block Level Backups";

}  // namespace

KeskError BlockLevelValidationRefusal(const FXCodeLocation& location) {
    return FXErrorUtil::ErrorErrNo(location, kExtentsFailedValidation, "%s", kRefusalText);
}

bool IsBlockLevelValidationRefusal(const KeskError& err) {
    return err.IsError() && err.GetErrNo() == kExtentsFailedValidation && err.GetText() == kRefusalText;
}

}  // namespace I2
