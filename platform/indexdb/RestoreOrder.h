// The key under which an extent item names its place in the restore order (an additional flag of
// the item's installation settings).
#pragma once

namespace I2 {

constexpr const char* RESTORE_ORDER_KEY_NAME = "RestoreOrder";

}  // namespace I2
