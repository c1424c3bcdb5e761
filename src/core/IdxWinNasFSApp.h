// IdxWinNasFSApp: a Windows-style file system on a NAS filer, with backslash paths that compare
// case-sensitively. The factory makes none (no application type maps to it); the class exists
// with its operations. No members of its own; thread rules as IdxFSApp.
#pragma once

#include "core/IdxFSApp.h"

namespace I2 {

class IdxWinNasFSApp : public IdxFSApp {
public:
    ~IdxWinNasFSApp() override = default;

    char getDelimiter() override { return '\\'; }
    bool getIsCaseSensitive() override { return true; }
};

}  // namespace I2
