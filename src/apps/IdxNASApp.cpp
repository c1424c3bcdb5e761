#include "apps/IdxNASApp.h"

namespace I2 {

IdxNASApp::IdxNASApp() = default;

IdxNASApp::~IdxNASApp() = default;

}  // namespace I2
