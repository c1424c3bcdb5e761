/*
 * Points the process-wide index directory and database managers at a scratch directory for one
 * test, and resets the database manager at both ends so that no state passes between tests.
 */
#include "support/IndexHome.h"

#include <filesystem>
#include <memory>

#include "base/ConfigLoader.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"

namespace IdxTest {

IndexHome::IndexHome(const std::string& tag, bool inMemory)
    : m_scratch(tag, inMemory), m_path(m_scratch.file("home")) {
    std::error_code ec;
    std::filesystem::create_directories(m_path, ec);
    I2::IndexDirManager::Instance()->SetIndexHome(m_path);
    I2::IdxCTreeDbManager::Instance()->Reset();
}

IndexHome::~IndexHome() {
    // Pool work must end before Reset drops the manager's state and before the members, with them
    // the scratch directory, are destroyed.
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->WaitForIdle();
    I2::IdxCTreeDbManager::Instance()->Reset();
    I2::Utils::ConfigLoader::ClearOverrides();
}

KeskError IndexHome::CreateDatabase(const std::string& backupSet, const std::string& name,
                                    unsigned long appType) const {
    std::unique_ptr<I2::IdxCTreeApp> creator(I2::CreateIdxCTreeApp(appType));
    if (!creator) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No application of type [%lu]", appType);
    KeskError err = creator->CreateDb(backupSet, name);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A failed close is returned too, so success means created and closed.
    return creator->CloseDb();
}

}  // namespace IdxTest
