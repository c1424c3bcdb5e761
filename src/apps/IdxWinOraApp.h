// IdxWinOraApp is the Oracle application on Windows: backslash paths that compare without regard to
// case. Everything else is IdxDBApp's. No members of its own; thread rules as IdxFSApp.
#pragma once

#include "apps/IdxDBApp.h"

namespace I2 {

class IdxWinOraApp : public IdxDBApp {
public:
    IdxWinOraApp();
    ~IdxWinOraApp() override;
    char getDelimiter() override { return '\\'; }
    bool getIsCaseSensitive() override { return false; }
};

}  // namespace I2
