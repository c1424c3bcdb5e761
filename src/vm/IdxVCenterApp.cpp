/*
 * Supplies the application's constructor and destructor, both defaulted.
 */
#include "vm/IdxVCenterApp.h"

namespace I2 {

IdxVCenterApp::IdxVCenterApp() = default;

IdxVCenterApp::~IdxVCenterApp() = default;

}  // namespace I2
