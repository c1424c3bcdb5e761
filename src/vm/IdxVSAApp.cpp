#include "vm/IdxVSAApp.h"

namespace I2 {

IdxVSAApp::IdxVSAApp() = default;

IdxVSAApp::~IdxVSAApp() = default;

}  // namespace I2

namespace I2 {

FSQualifier* IdxVSAApp::GetQualifier() { return nullptr; }

}  // namespace I2
