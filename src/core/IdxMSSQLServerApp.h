// IdxMSSQLServerApp: the SQL Server application. Everything as the Windows file-system application.
#pragma once

#include "core/IdxWinFSApp.h"

namespace I2 {

class IdxMSSQLServerApp : public IdxWinFSApp {
public:
    IdxMSSQLServerApp() = default;
    ~IdxMSSQLServerApp() override = default;
};

}  // namespace I2
