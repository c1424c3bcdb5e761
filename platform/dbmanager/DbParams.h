// db_params_t names one index database: the backup-set text (the database group) and the
// database name. Both empty means that no database is named. A plain value.
#pragma once

#include <string>
#include <utility>

namespace I2 {

struct db_params_t {
    db_params_t() = default;
    db_params_t(std::string group, std::string name) : dbGroup(std::move(group)), dbName(std::move(name)) {}

    bool IsEmpty() const { return dbGroup.empty() && dbName.empty(); }
    bool operator==(const db_params_t&) const = default;

    std::string dbGroup;
    std::string dbName;
};

}  // namespace I2
