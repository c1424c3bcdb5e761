// A file-system application that gives only what IdxFSApp leaves without a body.
#pragma once

#include "core/IdxFSApp.h"

namespace IdxTest {

class MinimalFSApp : public I2::IdxFSApp {
public:
    char getDelimiter() override { return '/'; }
    bool getIsCaseSensitive() override { return true; }
};

}  // namespace IdxTest
