#include "apps/IdxUnixOraApp.h"

namespace I2 {

IdxUnixOraApp::IdxUnixOraApp() = default;

IdxUnixOraApp::~IdxUnixOraApp() = default;

}  // namespace I2
