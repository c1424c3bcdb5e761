/*
 * Ties every listed virtual-machine type to a maker of IdxVSAApp, and the vCenter type to one of
 * IdxVCenterApp.
 */
#include "vm/VmRegistration.h"

#include "core/AppTypeTable.h"
#include "core/AppTypes.h"
#include "vm/IdxVCenterApp.h"
#include "vm/IdxVSAApp.h"

namespace I2 {

void RegisterVm() {
    for (AppTypes::AppType appType : AppTypes::kVirtualMachines) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxVSAApp>);
    }
    AppTypeTable::Register(AppTypes::kVCenter, AppTypeTable::MakeZeroFilled<IdxVCenterApp>);
}

}  // namespace I2
