#include "apps/IdxWinOraApp.h"

namespace I2 {

IdxWinOraApp::IdxWinOraApp() = default;

IdxWinOraApp::~IdxWinOraApp() = default;

}  // namespace I2
