// The two checks of a whole database: the corruption check (IsDbCorrupt), which asks every
// listed component to check itself, and the validation (ValidateDb), which runs the registry
// entry's validator over every file-system component and stops between components once a stop
// request has marked the entry.
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "base/ScopeExit.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewRules.h"
#include "maintenance/ValidateDbRequestHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

KeskError IdxFSApp::IsDbCorrupt(const db_params_t& db, bool skipVersionCheck, bool modeThree) {
    KeskError err = OpenDb(db, modeThree ? static_cast<DBMODE>(3) : DBMODE_READ, skipVersionCheck);
    if (err.IsError()) return err.Push(IDX_HERE);
    ScopeExit closeDb([this] { (void)CloseDb(); });

    Indexing::DbProps props;
    err = IdxCTreeDbManager::Instance()->ReadDbProps(db, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (auto view : KeskCRef<Indexing::DbProps>(props).get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            // A listed component the file lacks is damage to report: making it would write to
            // the database and hide the loss.
            DbView* opened = nullptr;
            err = OpenDbView(viewId, componentId, opened, false);
            if (err.IsError()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Component [%s] of view [%s] cannot be opened: %s",
                                               componentId.c_str(), viewId.c_str(), err.GetText().c_str());
            }
            err = opened->check();
            if (err.IsError()) return err.Push(IDX_HERE);
            // The view's rows also name the database's archive files and images.
            if (FSView* fsView = SafeCastDbView<FSView>(opened, kDbViewFS)) {
                err = CheckFSViewRules(*fsView, FSViewRuleSet::kCommonView);
                if (err.IsError()) return err.Push(IDX_HERE);
            }
            err = CloseDbView(viewId, componentId);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

KeskError IdxFSApp::ValidateDb(const db_params_t& db, bool selfRegister) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    KeskError err = OpenDb(db, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    ScopeExit closeDb([this] { (void)CloseDb(); });
    ValidateDbRequestHandler* registry = ValidateDbRequestHandler::Instance();

    Indexing::DbProps props;
    err = IdxCTreeDbManager::Instance()->ReadDbProps(db, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string key = Utils::FormBackupSetAndDbName(db.dbGroup, db.dbName);
    if (selfRegister) (void)registry->AddValidator(key, static_cast<int64_t>(getAppType()));  // may exist already
    ScopeExit unregister([&] {
        if (selfRegister) (void)registry->RemoveValidator(key, 60);  // gone already is fine
    });

    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (auto view : KeskCRef<Indexing::DbProps>(props).get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (!IsFsView(viewId)) {
            m_logger.DebugLvl(1, fn, "View [%s] is skipped", viewId.c_str());
            continue;
        }
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            if (!selfRegister && registry->IsCanceled(key)) {
                m_logger.DebugLvl(2, fn, "Validate for FS view [%s]/[%s] canceled.", viewId.c_str(),
                                  componentId.c_str());
                return KeskError();
            }
            m_logger.DebugLvl(2, fn, "Openning FS view [%s]/[%s]", viewId.c_str(), componentId.c_str());
            FSView* fsView = nullptr;
            err = OpenFsView(viewId, componentId, fsView);
            if (err.IsError()) return err.Push(IDX_HERE);
            m_logger.DebugLvl(2, fn, "Starting consistency check on [%s] view", componentId.c_str());
            // The stop test and the run are one step under the entry's lock, so a stop that comes
            // between them is not lost.
            bool canceled = false;
            err = registry->RunValidation(key, fsView, !selfRegister, canceled);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (canceled) {
                m_logger.DebugLvl(2, fn, "Validate for FS view [%s]/[%s] canceled.", viewId.c_str(),
                                  componentId.c_str());
                return KeskError();
            }
            (void)CloseDbView(viewId, componentId);  // always success
        }
    }
    return KeskError();
}

}  // namespace I2
