#include "apps/IdxDBApp.h"

namespace I2 {

IdxDBApp::IdxDBApp() = default;

IdxDBApp::~IdxDBApp() = default;

}  // namespace I2
