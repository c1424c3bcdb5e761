#include "apps/AppsRegistration.h"

#include "apps/IdxExchangeDBApp.h"
#include "apps/IdxExtendedDBApp.h"
#include "apps/IdxNASApp.h"
#include "apps/IdxUnixOraApp.h"
#include "apps/IdxWinOraApp.h"
#include "core/AppTypeTable.h"
#include "core/AppTypes.h"

namespace I2 {

void RegisterApps() {
    AppTypeTable::Register(AppTypes::kExtendedDatabase, AppTypeTable::MakeZeroFilled<IdxExtendedDBApp>);
    for (AppTypes::AppType appType : AppTypes::kUnixOracle) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxUnixOraApp>);
    }
    for (AppTypes::AppType appType : AppTypes::kWindowsOracle) {
        AppTypeTable::Register(appType, AppTypeTable::MakeZeroFilled<IdxWinOraApp>);
    }
    AppTypeTable::Register(AppTypes::kNas, AppTypeTable::MakePlain<IdxNASApp>);
    AppTypeTable::Register(AppTypes::kExchangeDatabase, AppTypeTable::MakeZeroFilled<IdxExchangeDBApp>);
}

}  // namespace I2
