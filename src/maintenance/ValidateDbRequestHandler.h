// The process-wide registry of database validations: one entry per database (key: its joined name
// "backup-set:database"), made by the first validate-database request for it, holding the
// validator that examines the database's file-system components, the application object the
// requests of that database run on, and a canceled mark that a stop request sets.
//
// Ownership: the registry owns its entries; GetApp and GetValidator hand out shared owners, so an
// entry removed meanwhile keeps its objects alive for whoever still uses them.
// Threads: every operation is safe from any thread. The map (and each entry's mark, for reading)
// is GUARDED_BY an in-process mutex held only for the map operation. The entry's named mutex,
// key + "_valdata", orders what changes an entry: a running validation holds it for a whole
// component, and the mark is changed, tested for a run and the entry removed only while it is
// held, so a status is read without waiting for a running component.
// Timeouts are in seconds (-1: no limit).
#pragma once

#include <atomic>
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
        bool canceled = false;  // read under the registry's mutex; changed under the named mutex too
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
    // Tells the entry's validator to stop at once (a running component ends early, and the run
    // starts no other), then marks the entry canceled once its named mutex is had within timeout,
    // unless the run ended meanwhile having taken the stop as its own. Errors as RemoveValidator;
    // after a timeout the validator stays told, and the run it stopped takes the stop.
    KeskError CancelValidation(const std::string& key, int timeout);
    // Runs the entry's validator over view, holding the entry's named mutex for the run.
    // With honourCancel false the mark is cleared first (a validation that registered itself).
    // With honourCancel true the mark and the validator's stop are tested under the same hold as
    // the run: when either is set it is left as it is, canceled is set and nothing runs, so a stop
    // that comes between the test and the run is never lost; an entry removed meanwhile reads as
    // canceled too. Without honourCancel, 1001 "Validator entry not found for DB[%s]" without an
    // entry.
    KeskError RunValidation(const std::string& key, DbView* view, bool honourCancel, bool& canceled);
    KeskError RunValidation(const std::string& key, DbView* view);
    // Clears the entry's mark and its validator's stop, under its named mutex; true when either was
    // set. A start consumes the stop meant for it this way, so a mark never outlives a run.
    bool ConsumeCancel(const std::string& key);
    std::shared_ptr<DbViewValidator> GetValidator(const std::string& key) const;
    std::shared_ptr<IdxCTreeApp> GetApp(const std::string& key) const;
    // The entry's mark, without waiting for a running component; true without an entry.
    bool IsCanceled(const std::string& key) const;
    // kStatusNoEntry without an entry, else kStatusCanceled or kStatusPresent.
    int Status(const std::string& key) const;

    // What makes the validator of a new entry (an FSViewValidator by default); null restores the
    // default. For tests that hold a validation at a chosen point.
    using ValidatorMaker = std::function<std::shared_ptr<DbViewValidator>()>;
    void SetValidatorMaker(ValidatorMaker maker);
    // How long a stop or clean request waits for the entry's lock, in seconds (60).
    int EntryWaitSeconds() const { return m_entryWaitSeconds.load(); }
    void SetEntryWaitSeconds(int seconds);

private:
    ValidateDbRequestHandler() = default;
    // Runs step on the entry of key under the map's lock; false without an entry.
    bool WithEntry(const std::string& key, const std::function<void(ViewValidatorData_t&)>& step) const;

    mutable Mutex m_mutex;
    mutable std::map<std::string, ViewValidatorData_t> m_validators GUARDED_BY(m_mutex);
    ValidatorMaker m_maker GUARDED_BY(m_mutex);
    std::atomic<int> m_entryWaitSeconds{60};
};

}  // namespace I2
