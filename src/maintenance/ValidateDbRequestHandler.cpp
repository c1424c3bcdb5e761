#include "maintenance/ValidateDbRequestHandler.h"

#include <set>

#include "base/EvDebug.h"
#include "core/WorkerAppMaker.h"
#include "core/IdxCTreeApp.h"

namespace I2 {

namespace {

// The application types whose indexes have a file-system view validator.
bool HasValidator(int64_t appType) {
    static const std::set<int64_t> kFileSystemTypes = {1,  11, 17, 18, 19, 20, 21, 29, 33, 34, 36, 38, 42, 43, 63,
                                                       64, 74, 135, 200102, 200104, 200105, 200106, 200126};
    return kFileSystemTypes.count(appType) != 0;
}

}  // namespace

ValidateDbRequestHandler* ValidateDbRequestHandler::Instance() {
    static ValidateDbRequestHandler instance;
    return &instance;
}

bool ValidateDbRequestHandler::Exists(const std::string& joinedName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.count(joinedName) != 0;
}

KeskError ValidateDbRequestHandler::AddValidator(const std::string& joinedName, int64_t appType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.count(joinedName) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Duplicated validator entry blocked for DB[%s]",
                                       joinedName.c_str());
    }
    EvDebug log;
    log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Creating validator");
    std::shared_ptr<IdxCTreeApp>& app = m_entries[joinedName];
    if (!HasValidator(appType)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "No validator for application type [%d]", static_cast<int>(appType));
    }
    app.reset(MakeWorkerApp(static_cast<unsigned long>(appType)));
    return KeskError();
}

std::shared_ptr<IdxCTreeApp> ValidateDbRequestHandler::GetApp(const std::string& joinedName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(joinedName);
    return it != m_entries.end() ? it->second : nullptr;
}

bool ValidateDbRequestHandler::RemoveValidator(const std::string& joinedName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.erase(joinedName) != 0;
}

}  // namespace I2
