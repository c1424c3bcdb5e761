// The application's side of the upgrade chain: UpgradeDb opens the database for writing, runs the
// steps from its stored version to the latest one by one, and closes it; CheckAndUpgradeDb decides
// from a version the caller read whether an upgrade is due.
#include "base/ScopeExit.h"
#include "core/IdxCTreeApp.h"
#include "maintenance/Upgrader.h"

namespace I2 {

KeskError IdxCTreeApp::UpgradeDb(const db_params_t& params, unsigned int fromVersion) {
    KeskError err = OpenDb(params, DBMODE_WRITE, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The steps after a failing one are not run, and are destroyed with the list.
    UpgraderList_t steps;
    ScopeExit closeDb([this] { (void)CloseDb(); });  // nothing to close after the corruption check is fine
    UpgradersBuilder builder;
    err = builder.BuildUpgraders(fromVersion, DbVersions::kLatest, this, params, steps);
    if (err.IsError()) return err.Push(IDX_HERE);
    while (!steps.empty()) {
        std::unique_ptr<Upgrader> step = std::move(steps.front());
        steps.pop_front();
        err = step->Upgrade();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Db version [%u] upgraded to latest version [%u]",
                      fromVersion, static_cast<unsigned int>(DbVersions::kLatest));
    return KeskError();
}

KeskError IdxCTreeApp::CheckAndUpgradeDb(db_params_t& params, unsigned int version) {
    const unsigned int latest = DbVersions::kLatest;
    if (version == latest) return KeskError();
    if (version > latest) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Db version [%u] is above the known latest version [%u]", version,
                                       latest);
    }
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Db version [%u] is less than the latest version [%u]",
                      version, latest);
    KeskError err = UpgradeDb(params, version);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
