/*
 * Turns an application-type number into a new index application by looking it up in a constant
 * table. Each row pairs a number with a maker function for one concrete class, and many numbers
 * may share a class. The lookup calls the maker of the matching row, then stores the number in the
 * object, which is how instances of a shared class are told apart.
 */
#include "core/IdxAppFactory.h"

#include <cstring>
#include <new>

#include "apps/IdxExchangeDBApp.h"
#include "apps/IdxExtendedDBApp.h"
#include "apps/IdxNASApp.h"
#include "apps/IdxUnixOraApp.h"
#include "apps/IdxWinOraApp.h"
#include "core/IdxMSSQLServerApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"
#include "vm/IdxVCenterApp.h"
#include "vm/IdxVSAApp.h"

namespace I2 {

namespace {

// Every application but the NAS one is built on zero-filled memory, so a member that no
// constructor sets starts at zero. The object is freed by the ordinary delete of its class.
template <class App>
IdxCTreeApp* MakeZeroFilled() {
    // Raw storage from the global operator new is what lets the memory be cleared before the
    // constructor runs.
    void* memory = ::operator new(sizeof(App));
    std::memset(memory, 0, sizeof(App));
    try {
        // If the constructor throws, placement new does not free the storage, so the catch block
        // must release it before passing the exception on.
        return new (memory) App();
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
}

template <class App>
IdxCTreeApp* MakePlain() {
    return new App();
}

// The makers return the base pointer, so one table can hold them all; a class listed here must
// derive from IdxCTreeApp.
struct AppTypeEntry {
    unsigned long appType;
    IdxCTreeApp* (*make)();
};

// No number belongs to two classes.
constexpr AppTypeEntry kAppTypes[] = {
    {200101, MakeZeroFilled<IdxExtendedDBApp>},
    {17, MakeZeroFilled<IdxUnixFSApp>}, {18, MakeZeroFilled<IdxUnixFSApp>}, {19, MakeZeroFilled<IdxUnixFSApp>},
    {20, MakeZeroFilled<IdxUnixFSApp>}, {21, MakeZeroFilled<IdxUnixFSApp>}, {29, MakeZeroFilled<IdxUnixFSApp>},
    {36, MakeZeroFilled<IdxUnixFSApp>}, {38, MakeZeroFilled<IdxUnixFSApp>}, {63, MakeZeroFilled<IdxUnixFSApp>},
    {64, MakeZeroFilled<IdxUnixFSApp>}, {74, MakeZeroFilled<IdxUnixFSApp>}, {200104, MakeZeroFilled<IdxUnixFSApp>},
    {200105, MakeZeroFilled<IdxUnixFSApp>}, {200109, MakeZeroFilled<IdxUnixFSApp>},
    {200110, MakeZeroFilled<IdxUnixFSApp>}, {200116, MakeZeroFilled<IdxUnixFSApp>},
    {200117, MakeZeroFilled<IdxUnixFSApp>}, {200119, MakeZeroFilled<IdxUnixFSApp>},
    {200120, MakeZeroFilled<IdxUnixFSApp>}, {200121, MakeZeroFilled<IdxUnixFSApp>},
    {200124, MakeZeroFilled<IdxUnixFSApp>}, {200125, MakeZeroFilled<IdxUnixFSApp>},
    {200126, MakeZeroFilled<IdxUnixFSApp>}, {200129, MakeZeroFilled<IdxUnixFSApp>},
    {200130, MakeZeroFilled<IdxUnixFSApp>}, {200131, MakeZeroFilled<IdxUnixFSApp>},
    {3, MakeZeroFilled<IdxUnixOraApp>}, {5, MakeZeroFilled<IdxUnixOraApp>}, {22, MakeZeroFilled<IdxUnixOraApp>},
    {61, MakeZeroFilled<IdxUnixOraApp>}, {62, MakeZeroFilled<IdxUnixOraApp>}, {80, MakeZeroFilled<IdxUnixOraApp>},
    {103, MakeZeroFilled<IdxUnixOraApp>}, {104, MakeZeroFilled<IdxUnixOraApp>}, {125, MakeZeroFilled<IdxUnixOraApp>},
    {128, MakeZeroFilled<IdxUnixOraApp>}, {135, MakeZeroFilled<IdxUnixOraApp>},
    {37, MakeZeroFilled<IdxWinOraApp>}, {200103, MakeZeroFilled<IdxWinOraApp>}, {200111, MakeZeroFilled<IdxWinOraApp>},
    {200112, MakeZeroFilled<IdxWinOraApp>}, {200113, MakeZeroFilled<IdxWinOraApp>},
    {200114, MakeZeroFilled<IdxWinOraApp>}, {200122, MakeZeroFilled<IdxWinOraApp>},
    {200123, MakeZeroFilled<IdxWinOraApp>},
    {13, MakePlain<IdxNASApp>},
    {1, MakeZeroFilled<IdxWinFSApp>}, {11, MakeZeroFilled<IdxWinFSApp>}, {33, MakeZeroFilled<IdxWinFSApp>},
    {34, MakeZeroFilled<IdxWinFSApp>}, {42, MakeZeroFilled<IdxWinFSApp>}, {43, MakeZeroFilled<IdxWinFSApp>},
    {200102, MakeZeroFilled<IdxWinFSApp>}, {200106, MakeZeroFilled<IdxWinFSApp>},
    {106, MakeZeroFilled<IdxVSAApp>}, {200108, MakeZeroFilled<IdxVSAApp>},
    {81, MakeZeroFilled<IdxMSSQLServerApp>},
    {200107, MakeZeroFilled<IdxVCenterApp>},
    {53, MakeZeroFilled<IdxExchangeDBApp>},
};

}  // namespace

IdxCTreeApp* CreateIdxCTreeApp(unsigned long appType) {
    // Rows are matched exactly, never by range: 36 and 38 give IdxUnixFSApp, while 37 between them
    // gives IdxWinOraApp.
    for (const AppTypeEntry& entry : kAppTypes) {
        if (entry.appType != appType) continue;
        IdxCTreeApp* app = entry.make();
        // The type is set only after construction, so a constructor that reads it still sees 0.
        app->setAppType(appType);
        return app;
    }
    // Null means only that no row matched, as for 2; a failed allocation or a throwing constructor
    // leaves as an exception instead.
    return nullptr;
}

}  // namespace I2
