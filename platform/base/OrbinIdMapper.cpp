#include "base/OrbinIdMapper.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>

namespace I2::Utils {

namespace {

struct Table {
    Mutex mutex;
    std::map<uint32_t, uint32_t> idByNumber GUARDED_BY(mutex);
    std::map<uint32_t, uint32_t> numberById GUARDED_BY(mutex);
};

Table& TheTable() {
    static Table* table = new Table();
    return *table;
}

uint32_t Lookup(const std::map<uint32_t, uint32_t>& map, uint32_t key) {
    auto found = map.find(key);
    return found == map.end() ? key : found->second;
}

}  // namespace

uint32_t OrbinIdMapper::numberToId(uint32_t number) const {
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    return Lookup(table.idByNumber, number);
}

uint32_t OrbinIdMapper::idToNumber(uint32_t id) const {
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    return Lookup(table.numberById, id);
}

void OrbinIdMapper::SetMapping(uint32_t number, uint32_t id) {
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    auto oldId = table.idByNumber.find(number);
    if (oldId != table.idByNumber.end()) table.numberById.erase(oldId->second);
    auto oldNumber = table.numberById.find(id);
    if (oldNumber != table.numberById.end()) table.idByNumber.erase(oldNumber->second);
    table.idByNumber[number] = id;
    table.numberById[id] = number;
}

void OrbinIdMapper::ClearMappings() {
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    table.idByNumber.clear();
    table.numberById.clear();
}

}  // namespace I2::Utils
