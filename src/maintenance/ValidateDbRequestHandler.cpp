#include "maintenance/ValidateDbRequestHandler.h"

#include "base/EvDebug.h"
#include "base/IdxNamedMutex.h"
#include "core/AppTypes.h"
#include "core/IdxCTreeApp.h"
#include "core/WorkerAppMaker.h"
#include "indexdb/FSViewValidator.h"

namespace I2 {

namespace {

// The application types whose indexes have a file-system view validator.
bool HasValidator(int64_t appType) {
    return AppTypes::IsIn(appType, AppTypes::kFileSystemValidated);
}

KeskError EntryNotFound(const FXCodeLocation& where, const std::string& key) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Validator entry not found for DB[%s]", key.c_str());
}

// Whether hold got the entry's lock; the error a stop or clean answers when it did not.
KeskError EntryHeld(const Utils::IdxNamedMutexLock& hold, const std::string& key) {
    if (hold.isLocked()) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Timeout while waiting to lock validator entry for DB[%s]", key.c_str());
}

}  // namespace

ValidateDbRequestHandler* ValidateDbRequestHandler::Instance() {
    static ValidateDbRequestHandler instance;
    return &instance;
}

ValidateDbRequestHandler::~ValidateDbRequestHandler() {
    std::vector<std::string> keys;
    {
        MutexLock lock(m_mutex);
        for (const auto& [key, entry] : m_validators) keys.push_back(key);
    }
    for (const std::string& key : keys) {
        Utils::IdxNamedMutexLock hold(EntryMutexName(key), -1);
        (void)WithEntry(key, [](ViewValidatorData_t& entry) {  // removed meanwhile: nothing to cancel
            entry.canceled = true;
            entry.validator->Cancel();
        });
    }
}

bool ValidateDbRequestHandler::WithEntry(const std::string& key,
                                         const std::function<void(ViewValidatorData_t&)>& step) const {
    MutexLock lock(m_mutex);
    auto it = m_validators.find(key);
    if (it == m_validators.end()) return false;
    step(it->second);
    return true;
}

bool ValidateDbRequestHandler::Exists(const std::string& key) const {
    MutexLock lock(m_mutex);
    return m_validators.count(key) != 0;
}

void ValidateDbRequestHandler::SetValidatorMaker(ValidatorMaker maker) {
    MutexLock lock(m_mutex);
    m_maker = std::move(maker);
}

KeskError ValidateDbRequestHandler::AddValidator(const std::string& key, int64_t appType) {
    MutexLock lock(m_mutex);
    if (m_validators.count(key) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Duplicated validator entry blocked for DB[%s]", key.c_str());
    }
    // An entry without an application could be asked to run; none is made for such a type.
    if (!HasValidator(appType)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid App type for DB[%s]", key.c_str());
    }
    EvDebug log;
    log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Creating validator");
    ViewValidatorData_t entry;
    entry.validator = m_maker ? m_maker() : std::make_shared<FSViewValidator>();
    entry.app.reset(MakeWorkerApp(static_cast<unsigned long>(appType)));
    if (!entry.validator || !entry.app) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid App type for DB[%s]", key.c_str());
    }
    m_validators.emplace(key, std::move(entry));
    return KeskError();
}

KeskError ValidateDbRequestHandler::RemoveValidator(const std::string& key, int timeout) {
    if (!Exists(key)) return EntryNotFound(IDX_HERE, key);
    Utils::IdxNamedMutexLock hold(EntryMutexName(key), timeout);
    KeskError err = EntryHeld(hold, key);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The objects go outside the map's lock: a validator or application may take time to end.
    ViewValidatorData_t removed;
    {
        MutexLock lock(m_mutex);
        auto it = m_validators.find(key);
        if (it == m_validators.end()) return EntryNotFound(IDX_HERE, key);
        removed = std::move(it->second);
        m_validators.erase(it);
    }
    return KeskError();
}

KeskError ValidateDbRequestHandler::CancelValidation(const std::string& key, int timeout) {
    std::shared_ptr<DbViewValidator> validator = GetValidator(key);
    if (!validator) return EntryNotFound(IDX_HERE, key);
    // Told at once, without the entry's lock: a running component ends within a window of rows,
    // and the run's next component (which tests the validator under the lock) does not start.
    validator->Cancel();
    Utils::IdxNamedMutexLock hold(EntryMutexName(key), timeout);
    KeskError err = EntryHeld(hold, key);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A run that ended meanwhile took the stop as its own (ConsumeCancel): marking the entry as
    // well would stop the next run too.
    const bool found = WithEntry(key, [&validator](ViewValidatorData_t& entry) {
        if (entry.validator == validator && validator->IsCanceled()) entry.canceled = true;
    });
    if (!found) return EntryNotFound(IDX_HERE, key);
    return KeskError();
}

KeskError ValidateDbRequestHandler::RunValidation(const std::string& key, DbView* view) {
    bool canceled = false;
    return RunValidation(key, view, false, canceled);
}

KeskError ValidateDbRequestHandler::RunValidation(const std::string& key, DbView* view, bool honourCancel,
                                                  bool& canceled) {
    canceled = false;
    Utils::IdxNamedMutexLock hold(EntryMutexName(key), -1);
    // Held by this run: a clean meanwhile removes the entry, not the validator in use.
    std::shared_ptr<DbViewValidator> validator;
    const bool found = WithEntry(key, [&](ViewValidatorData_t& entry) {
        if (honourCancel) {
            canceled = entry.canceled || entry.validator->IsCanceled();
        } else {
            entry.canceled = false;
            entry.validator->ResetCancel();
        }
        validator = entry.validator;
    });
    if (!found && honourCancel) {
        // Cleaned away meanwhile: as IsCanceled reads a missing entry, the run ends here.
        canceled = true;
        return KeskError();
    }
    if (!found) return EntryNotFound(IDX_HERE, key);
    if (canceled) return KeskError();
    validator->SetView(view);
    KeskError err = validator->Validate();
    validator->SetView(nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

bool ValidateDbRequestHandler::ConsumeCancel(const std::string& key) {
    if (!Exists(key)) return false;
    Utils::IdxNamedMutexLock hold(EntryMutexName(key), -1);
    bool canceled = false;
    (void)WithEntry(key, [&canceled](ViewValidatorData_t& entry) {  // removed meanwhile: not canceled
        canceled = entry.canceled || entry.validator->IsCanceled();
        entry.canceled = false;
        entry.validator->ResetCancel();
    });
    return canceled;
}

std::shared_ptr<DbViewValidator> ValidateDbRequestHandler::GetValidator(const std::string& key) const {
    MutexLock lock(m_mutex);
    auto it = m_validators.find(key);
    return it != m_validators.end() ? it->second.validator : nullptr;
}

std::shared_ptr<IdxCTreeApp> ValidateDbRequestHandler::GetApp(const std::string& key) const {
    MutexLock lock(m_mutex);
    auto it = m_validators.find(key);
    return it != m_validators.end() ? it->second.app : nullptr;
}

bool ValidateDbRequestHandler::IsCanceled(const std::string& key) const {
    bool canceled = true;
    (void)WithEntry(key, [&canceled](ViewValidatorData_t& entry) { canceled = entry.canceled; });  // none: canceled
    return canceled;
}

void ValidateDbRequestHandler::SetEntryWaitSeconds(int seconds) { m_entryWaitSeconds.store(seconds); }

int ValidateDbRequestHandler::Status(const std::string& key) const {
    if (!Exists(key)) return kStatusNoEntry;
    return IsCanceled(key) ? kStatusCanceled : kStatusPresent;
}

}  // namespace I2
