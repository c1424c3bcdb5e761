// A file-system application that gives only what IdxFSApp leaves without a body.
#pragma once

#include "core/IdxFSApp.h"

namespace I2::Testing {

class MinimalFSApp : public IdxFSApp {
public:
    char getDelimiter() override { return '/'; }
    bool getIsCaseSensitive() override { return true; }
};

}  // namespace I2::Testing
