#include "framework/IdxApp.h"

namespace I2 {

IdxApp::~IdxApp() = default;

}  // namespace I2
