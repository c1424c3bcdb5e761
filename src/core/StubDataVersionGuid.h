// One stub a restore met whose data must be fetched through the stub data lookup by GUID: where
// the stub sits (its parent folder's node and its name), the GUID of the data version it stands
// for and whether it is the stub of a large file. A plain value, all zero at construction; a
// restore keeps one per stub version in a list.
#pragma once

#include <cstdint>

#include "core/BinGuidStr.h"

namespace I2 {

struct StubDataVersionGuid {
    uint32_t parentId = 0;
    uint32_t nameId = 0;
    BinGuidStr_t dataGuid;  // the 16 bytes the stub row gives
    bool isLargeFile = false;  // the stub row's type is a large file's stub (3000)
};

}  // namespace I2
