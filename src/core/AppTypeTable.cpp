/*
 * Keeps one process-wide map from application-type number to maker function, which Register fills
 * and Make reads under the same lock.
 */
#include "core/AppTypeTable.h"

#include <map>

#include "base/Mutex.h"
#include "core/IdxCTreeApp.h"

namespace I2 {

namespace {

struct Table {
    Mutex lock;
    std::map<unsigned long, AppTypeTable::Maker> makers GUARDED_BY(lock);
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed: applications may be made during exit
    return *table;
}

}  // namespace

void AppTypeTable::Register(unsigned long appType, Maker make) {
    Table& table = TheTable();
    MutexLock hold(table.lock);
    // emplace leaves an existing entry alone, so the first registration wins.
    table.makers.emplace(appType, make);
}

IdxCTreeApp* AppTypeTable::Make(unsigned long appType) {
    Maker make = nullptr;
    {
        Table& table = TheTable();
        MutexLock hold(table.lock);
        const auto found = table.makers.find(appType);
        if (found == table.makers.end()) return nullptr;
        make = found->second;
    }
    // Runs after the lock is released, so a slow constructor holds up no other Register or Make.
    IdxCTreeApp* app = make();
    app->setAppType(appType);
    return app;
}

}  // namespace I2
