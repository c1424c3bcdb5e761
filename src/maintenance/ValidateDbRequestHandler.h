// The process-wide registry of database validations: one entry per database (key: its joined name
// "backup-set:database"), created by the first database-validation request for it, holding the
// application object its validation runs on. Later requests (stop, status, clean) find the entry.
//
// Ownership: the registry owns its entries; GetApp hands out a shared reference.
// Threads: every operation is safe from any thread (one mutex guards the map).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class IdxCTreeApp;

class ValidateDbRequestHandler {
public:
    static ValidateDbRequestHandler* Instance();

    ValidateDbRequestHandler(const ValidateDbRequestHandler&) = delete;
    ValidateDbRequestHandler& operator=(const ValidateDbRequestHandler&) = delete;

    bool Exists(const std::string& joinedName) const;
    // Adds the entry of a database. 1001 "Duplicated validator entry blocked for DB[%s]" when it
    // exists. Application types without a validator (not file-system types) get an entry without
    // an application and error 150.
    KeskError AddValidator(const std::string& joinedName, int64_t appType);
    // The entry's application; empty when there is no entry or it has none.
    std::shared_ptr<IdxCTreeApp> GetApp(const std::string& joinedName) const;
    // Forgets the entry (clean request); true when there was one.
    bool RemoveValidator(const std::string& joinedName);

private:
    ValidateDbRequestHandler() = default;

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<IdxCTreeApp>> m_entries;  // guarded by m_mutex
};

}  // namespace I2
