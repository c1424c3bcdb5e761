// The case rule of the virtual-machine application, for callers that may not
// know its class: the application keeps the case-sensitivity property of the
// database it has open, so the database must be open when it is asked.
#pragma once

#include "base/KeskError.h"
#include "dbmanager/DbParams.h"

namespace I2 {

class IdxCTreeApp;

// Whether app's paths are case sensitive, app being the virtual-machine
// application. When app has no database open, the database of params is opened
// (read mode) for the question and closed again; a failure of either is
// returned. -1 when app is not the virtual-machine application.
KeskError VirtualServerCaseSensitivity(IdxCTreeApp& app, const db_params_t& params, bool& caseSensitive);

}  // namespace I2
