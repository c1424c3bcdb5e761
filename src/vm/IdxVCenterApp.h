// IdxVCenterApp is the vCenter application, whose entries link to each machine's own index. Paths and
// case rules are the Windows file-system application's, and it plays and answers as its base. No
// members of its own; thread rules as IdxFSApp.
#pragma once

#include "core/IdxWinFSApp.h"

namespace I2 {

class IdxVCenterApp : public IdxWinFSApp {
public:
    IdxVCenterApp();
    ~IdxVCenterApp() override;
};

}  // namespace I2
