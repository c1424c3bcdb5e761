// IdxExtendedDBApp is the application of table-structured cloud application data with relationships
// between tables. Paths and case rules are IdxDBApp's ('/', case-sensitive); until the database
// subsystem adds its operations it behaves as IdxDBApp. No members of its own; thread rules as
// IdxFSApp.
#pragma once

#include "apps/IdxDBApp.h"

namespace I2 {

class IdxExtendedDBApp : public IdxDBApp {
public:
    IdxExtendedDBApp();
    ~IdxExtendedDBApp() override;
};

}  // namespace I2
