// IdxExchangeDBApp is the Exchange application: backslash paths that compare without regard to case.
// Until the Exchange subsystem adds its operations it behaves as the file-system application. No
// members of its own; thread rules as IdxFSApp.
#pragma once

#include "core/IdxFSApp.h"

namespace I2 {

class IdxExchangeDBApp : public IdxFSApp {
public:
    IdxExchangeDBApp();
    ~IdxExchangeDBApp() override;
    char getDelimiter() override { return '\\'; }
    bool getIsCaseSensitive() override { return false; }
};

}  // namespace I2
