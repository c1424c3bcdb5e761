#include "apps/IdxExtendedDBApp.h"

namespace I2 {

IdxExtendedDBApp::IdxExtendedDBApp() = default;

IdxExtendedDBApp::~IdxExtendedDBApp() = default;

}  // namespace I2
