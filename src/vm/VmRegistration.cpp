#include "vm/VmRegistration.h"

#include "core/AppTypeTable.h"
#include "vm/IdxVCenterApp.h"
#include "vm/IdxVSAApp.h"

namespace I2 {

void RegisterVm() {
    for (unsigned long appType : {106, 200108}) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxVSAApp>);
    }
    AppTypeTable::Register(200107, AppTypeTable::MakeZeroFilled<IdxVCenterApp>);
}

}  // namespace I2
