/*
 * Defaults construction and destruction, and allocates a new qualifier on each request.
 */
#include "vm/IdxVSAApp.h"

#include "qualify/VSAQualifier.h"

namespace I2 {

IdxVSAApp::IdxVSAApp() = default;

IdxVSAApp::~IdxVSAApp() = default;

}  // namespace I2

namespace I2 {

FSQualifier* IdxVSAApp::GetQualifier() { return new VSAQualifier(); }

}  // namespace I2
