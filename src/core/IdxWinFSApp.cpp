#include "core/IdxWinFSApp.h"

namespace I2 {

IdxWinFSApp::~IdxWinFSApp() = default;

}  // namespace I2
