#include "apps/AppsRegistration.h"

#include "apps/IdxExchangeDBApp.h"
#include "apps/IdxExtendedDBApp.h"
#include "apps/IdxNASApp.h"
#include "apps/IdxUnixOraApp.h"
#include "apps/IdxWinOraApp.h"
#include "core/AppTypeTable.h"

namespace I2 {

void RegisterApps() {
    AppTypeTable::Register(200101, AppTypeTable::MakeZeroFilled<IdxExtendedDBApp>);
    for (unsigned long appType : {3, 5, 22, 61, 62, 80, 103, 104, 125, 128, 135}) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxUnixOraApp>);
    }
    for (unsigned long appType : {37, 200103, 200111, 200112, 200113, 200114, 200122, 200123}) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxWinOraApp>);
    }
    AppTypeTable::Register(13, AppTypeTable::MakePlain<IdxNASApp>);
    AppTypeTable::Register(53, AppTypeTable::MakeZeroFilled<IdxExchangeDBApp>);
}

}  // namespace I2
