#include "vm/IdxVSAApp.h"

namespace I2 {

IdxVSAApp::IdxVSAApp() = default;

IdxVSAApp::~IdxVSAApp() = default;

}  // namespace I2
