#include "core/AppTypeTable.h"

#include <map>
#include <mutex>

#include "core/IdxCTreeApp.h"

namespace I2 {

namespace {

struct Table {
    std::mutex lock;
    std::map<unsigned long, AppTypeTable::Maker> makers;  // guarded by lock
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed: applications may be made during exit
    return *table;
}

}  // namespace

void AppTypeTable::Register(unsigned long appType, Maker make) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.makers.emplace(appType, make);
}

IdxCTreeApp* AppTypeTable::Make(unsigned long appType) {
    Maker make = nullptr;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> hold(table.lock);
        const auto found = table.makers.find(appType);
        if (found == table.makers.end()) return nullptr;
        make = found->second;
    }
    IdxCTreeApp* app = make();
    app->setAppType(appType);
    return app;
}

}  // namespace I2
