// DBOwnershipGuard is the scope guard of work that may have made the database manager load a
// database only for itself (the no-operation consistency check of browsing, data aging): when the
// guard ends, the database is dropped from the manager's cache unless it was cached before the
// guard was made or other work still needs it.
//
// The drop is decided from a snapshot (reconstruction, pending work on the database's lane, the
// manager's in-use count) and then asked of the manager, which checks connections and waiting logs
// again under its own lock, so a database that became busy meanwhile stays.
//
// Ownership: a plain scope object; it borrows the process's database manager. Thread rules: used
// by one thread; the manager's calls are thread-safe.
#pragma once

#include <string>

#include "dbmanager/DbParams.h"

namespace I2 {

class DBOwnershipGuard {
public:
    DBOwnershipGuard(const std::string& dbGroup, const std::string& dbName);
    ~DBOwnershipGuard();

    DBOwnershipGuard(const DBOwnershipGuard&) = delete;
    DBOwnershipGuard& operator=(const DBOwnershipGuard&) = delete;

private:
    db_params_t m_dbParams;
    bool m_wasCached = false;
};

}  // namespace I2
