#include "apps/IdxExchangeDBApp.h"

namespace I2 {

IdxExchangeDBApp::IdxExchangeDBApp() = default;

IdxExchangeDBApp::~IdxExchangeDBApp() = default;

}  // namespace I2
