/*
 * Makes applications by type, with registration completed first so the table is filled.
 */
#include "core/IdxAppFactory.h"

#include "core/AppTypeTable.h"
#include "library/SubsystemRegistration.h"

namespace I2 {

IdxCTreeApp* CreateIdxCTreeApp(unsigned long appType) {
    RegisterSubsystems();
    return AppTypeTable::Make(appType);
}

}  // namespace I2
