// The process-wide registry of database validations: one entry per database (key: its joined name
// "backup-set:database"), made by the first validate-database request for it, holding the
// validator that examines the database's file-system components, the application object the
// requests of that database run on, and a canceled mark that a stop request sets.
//
// Ownership: the registry owns its entries; GetApp and GetValidator hand out shared owners, so an
// entry removed meanwhile keeps its objects alive for whoever still uses them.
// Threads: every operation is safe from any thread. The map is guarded by an in-process mutex held
// only for the map operation; an entry's mark and the run of its validator are guarded by the
// entry's named mutex, key + "_valdata", which a running validation holds for a whole component.
// Timeouts are in seconds (-1: no limit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/KeskError.h"
#include "base/Mutex.h"

namespace I2 {

class DbView;
class DbViewValidator;
class IdxCTreeApp;

class ValidateDbRequestHandler {
public:
    // The entry of one database.
    struct ViewValidatorData_t {
        std::shared_ptr<DbViewValidator> validator;
        std::shared_ptr<IdxCTreeApp> app;
        bool canceled = false;  // guarded by the entry's named mutex
    };
    // Status of an entry.
    enum EntryStatus : int { kStatusCanceled = 0, kStatusNoEntry = 1, kStatusPresent = 2 };

    static ValidateDbRequestHandler* Instance();
    // Cancels what runs: every entry is marked canceled and its validator told to stop.
    ~ValidateDbRequestHandler();
    ValidateDbRequestHandler(const ValidateDbRequestHandler&) = delete;
    ValidateDbRequestHandler& operator=(const ValidateDbRequestHandler&) = delete;

    // The name of an entry's named mutex.
    static std::string EntryMutexName(const std::string& key) { return key + "_valdata"; }

    bool Exists(const std::string& key) const;
    // Adds the entry of a database, not canceled, with a new validator and a new application of
    // appType. 1001 "Duplicated validator entry blocked for DB[%s]" when it exists; 1001 "Invalid App
    // type for DB[%s]" for a type without a validator (no entry is made).
    KeskError AddValidator(const std::string& key, int64_t appType);
    // Erases the entry once its named mutex is had within timeout. 1001 "Validator entry not found
    // for DB[%s]", or 1001 "Timeout while waiting to lock validator entry for DB[%s]" (unchanged).
    KeskError RemoveValidator(const std::string& key, int timeout);
    // Marks the entry canceled and tells its validator to stop, once its named mutex is had within
    // timeout; errors as RemoveValidator.
    KeskError CancelValidation(const std::string& key, int timeout);
    // Runs the entry's validator over view, holding the entry's named mutex for the run.
    // With honourCancel false the mark is cleared first (a validation that registered itself).
    // With honourCancel true the mark is tested under the same hold as the run: a canceled entry
    // is left as it is, canceled is set and nothing runs, so a stop taken between the test and the
    // run is never lost. 1001 "Validator entry not found for DB[%s]" without an entry.
    KeskError RunValidation(const std::string& key, DbView* view, bool honourCancel, bool& canceled);
    KeskError RunValidation(const std::string& key, DbView* view);
    // Clears the entry's mark and its validator's stop, under its named mutex; true when it was
    // canceled. A start consumes the stop meant for it this way, so a mark never outlives a run.
    bool ConsumeCancel(const std::string& key);
    std::shared_ptr<DbViewValidator> GetValidator(const std::string& key) const;
    std::shared_ptr<IdxCTreeApp> GetApp(const std::string& key) const;
    // The entry's mark; true without an entry.
    bool IsCanceled(const std::string& key) const;
    // kStatusNoEntry without an entry, else kStatusCanceled or kStatusPresent.
    int Status(const std::string& key) const;

    // What makes the validator of a new entry (an FSViewValidator by default); null restores the
    // default. For tests that hold a validation at a chosen point.
    using ValidatorMaker = std::function<std::shared_ptr<DbViewValidator>()>;
    void SetValidatorMaker(ValidatorMaker maker);

private:
    ValidateDbRequestHandler() = default;
    // The entry's objects, or false without an entry.
    bool Find(const std::string& key, ViewValidatorData_t*& entry) const;

    mutable Mutex m_mutex;
    // Entries are found under m_mutex and then used under their named mutex; an entry is only
    // erased while its named mutex is held, so one found under the named mutex is still there.
    mutable std::map<std::string, ViewValidatorData_t> m_validators GUARDED_BY(m_mutex);
    ValidatorMaker m_maker GUARDED_BY(m_mutex);
};

}  // namespace I2
