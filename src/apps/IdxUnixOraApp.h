// IdxUnixOraApp is the Oracle application on Unix: slash paths that compare with regard to case, as
// IdxDBApp. Until the database subsystem adds its operations it behaves as IdxDBApp. No members of its
// own; thread rules as IdxFSApp.
#pragma once

#include "apps/IdxDBApp.h"

namespace I2 {

class IdxUnixOraApp : public IdxDBApp {
public:
    IdxUnixOraApp();
    ~IdxUnixOraApp() override;
};

}  // namespace I2
