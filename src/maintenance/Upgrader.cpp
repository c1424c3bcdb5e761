/*
 * Takes an index database from one schema version to a later one through a chain of steps. Each
 * step checks the stored version, does its work and then records the new version; the derived
 * steps here supply their own middle part. The builder walks from the start version towards the
 * target, asks the factory for the step of each version and appends it to a list, which it leaves
 * to its caller to run. The list must be run in order, because a step refuses a database whose
 * stored version is not the one it starts from.
 */
#include "maintenance/Upgrader.h"

#include <set>
#include <string>

#include "core/AppTypes.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "maintenance/ObjectGuidRecomputation.h"

namespace I2 {

namespace {

// The file-system application a step's work needs; every application class is one.
KeskError FsAppOf(IdxCTreeApp* app, IdxFSApp*& fsApp) {
    // The cast gives null for a null app as well as for an application of another class, so both
    // end in the same error 1001 and fsApp is never used unset.
    fsApp = dynamic_cast<IdxFSApp*>(app);
    if (fsApp == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Application is not a file-system application");
    return KeskError();
}

KeskError Recompute(IdxCTreeApp* app, const std::set<std::string>& viewIds, bool onlyListed) {
    IdxFSApp* fsApp = nullptr;
    KeskError err = FsAppOf(app, fsApp);
    if (err.IsError()) return err.Push(IDX_HERE);
    return RecomputeObjectGuids(*fsApp, viewIds, onlyListed);
}

}  // namespace

// The builder hands the same app pointer to every step of a chain, so the application must stay
// alive until the last step has run.
Upgrader::Upgrader(IdxCTreeApp* app, const db_params_t& params, DbVersions::DbVersionNum inVersion,
                   DbVersions::DbVersionNum outVersion)
    : m_app(app), m_params(params), m_inVersion(inVersion), m_outVersion(outVersion) {}

// The first phase that fails ends the step. The new version is therefore recorded only after the
// work succeeded, and a step whose work failed can pass the version check again on a later run.
KeskError Upgrader::Upgrade() {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(1, fn, "Upgrading  Db from version [%u] to version [%u]", m_inVersion, m_outVersion);
    KeskError err = DoPreUpgrade();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = DoUpgrade();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = DoPostUpgrade();
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugLvl(1, fn, " Upgraded Db from version [%u] to version [%u]", m_inVersion, m_outVersion);
    return KeskError();
}

// The match must be exact: the step from 7 to 8 fails with 1001 on a database that stores 6, and
// equally on one that already stores 8.
KeskError Upgrader::DoPreUpgrade() {
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_params, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    const uint32_t stored = cache->GetDbVersion();
    if (stored == m_inVersion) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Db is in unexpected version [%u] expected [%u]", stored,
                                   m_inVersion);
}

// The cache is looked up afresh, so nothing here relies on a pointer obtained before the work,
// during which the database may have been closed.
KeskError Upgrader::DoPostUpgrade() {
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_params, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    return cache->SetDbVersion(m_outVersion);
}

// The corruption check, on a read-only open of its own; it closes the database when done.
KeskError Upgrader::DoUpgrade() { return m_app->IsDbCorrupt(m_params, true, false); }

// Changes no data and succeeds, so the step only raises the stored version; the chain needs it
// because the factory's steps advance one version at a time.
KeskError Upgrader_Dummy::DoUpgrade() {
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Migration stubs into new schema for Db [%s]",
                      m_params.dbGroup.c_str());
    return KeskError();
}

// The versions are fixed here and not passed by the factory, so they must agree with the factory's
// case 0.
MacCaseInsensitive_Upgrader::MacCaseInsensitive_Upgrader(IdxCTreeApp* app, const db_params_t& params)
    : Upgrader(app, params, static_cast<DbVersions::DbVersionNum>(0), static_cast<DbVersions::DbVersionNum>(1)) {}

namespace {

// A Mac client's index derives its object GUIDs without regard to case; other indexes are left.
KeskError RecomputeForMac(IdxCTreeApp* app, const db_params_t& params, EvDebug& logger, const char* fn,
                          const std::set<std::string>& viewIds, bool onlyListed) {
    // Skipping counts as success, so DoPostUpgrade still records the new version and the next
    // step's check passes for other clients' databases too.
    if (app->getAppType() != AppTypes::kMac) {
        logger.DebugLvl(3, fn, "This Db does not belong to MAC client so upgrade routine is skipped");
        return KeskError();
    }
    logger.DebugLvl(0, fn, "Recomputing object guids for Db [%s] as it belongs to MAC client", params.dbGroup.c_str());
    return Recompute(app, viewIds, onlyListed);
}

}  // namespace

KeskError MacCaseInsensitive_Upgrader::DoUpgrade() {
    return RecomputeForMac(m_app, m_params, m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), {"Troubleshooting"},
                           false);
}

KeskError TrelisSchemaChange_ReResolve::DoUpgrade() {
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Upgrade DB [%s] from version %d to version %d",
                      m_params.dbGroup.c_str(), static_cast<int>(m_inVersion), static_cast<int>(m_outVersion));
    IdxFSApp* fsApp = nullptr;
    KeskError err = FsAppOf(m_app, fsApp);
    if (err.IsError()) return err.Push(IDX_HERE);
    return fsApp->MigrateStubsIntoNewSchema();
}

SystemStateGuidRecomputation_Upgrader::SystemStateGuidRecomputation_Upgrader(IdxCTreeApp* app,
                                                                             const db_params_t& params)
    : Upgrader(app, params, static_cast<DbVersions::DbVersionNum>(7), static_cast<DbVersions::DbVersionNum>(8)) {}

// Unlike the Mac steps, this runs for every application type. A Mac index that goes from 7 to 9
// has SmartContent passed to the recomputation twice, here and in the next step.
KeskError SystemStateGuidRecomputation_Upgrader::DoUpgrade() {
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Recomputing Object guids for System State/Smart Content view for Db [%s]", m_params.dbGroup.c_str());
    return Recompute(m_app, {"[System State]", "[System State BCD]", "SmartContent"}, true);
}

MacSmartContentGuidRecomputation_Upgrader::MacSmartContentGuidRecomputation_Upgrader(IdxCTreeApp* app,
                                                                                     const db_params_t& params)
    : Upgrader(app, params, static_cast<DbVersions::DbVersionNum>(8), static_cast<DbVersions::DbVersionNum>(9)) {}

KeskError MacSmartContentGuidRecomputation_Upgrader::DoUpgrade() {
    return RecomputeForMac(m_app, m_params, m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), {"SmartContent"}, true);
}

// Covers versions 0 to 11, so a chain can reach 12 at most; a further version needs its own case
// here, or the builder stops with an error.
std::unique_ptr<Upgrader> UpgraderFactory::GetUpgrader(unsigned int version, IdxCTreeApp* app,
                                                       const db_params_t& params) {
    const auto in = static_cast<DbVersions::DbVersionNum>(version);
    const auto out = static_cast<DbVersions::DbVersionNum>(version + 1);
    switch (version) {
    case 0: return std::make_unique<MacCaseInsensitive_Upgrader>(app, params);
    case 5: return std::make_unique<TrelisSchemaChange_ReResolve>(app, params, in, out);
    case 7: return std::make_unique<SystemStateGuidRecomputation_Upgrader>(app, params);
    case 8: return std::make_unique<MacSmartContentGuidRecomputation_Upgrader>(app, params);
    // The base class itself serves as this step: its corruption check has to succeed before
    // version 10 is recorded.
    case 9: return std::make_unique<Upgrader>(app, params, in, out);
    case 1: case 2: case 3: case 4: case 6: case 10: case 11:
        return std::make_unique<Upgrader_Dummy>(app, params, in, out);
    default: return nullptr;
    }
}

// From 7 to 10 this appends the steps for 7, 8 and 9. A start at or above the target appends
// nothing and succeeds. On an error the steps already built stay in the list: from 11 to 13, the
// step for 11 is there when version 12 fails.
KeskError UpgradersBuilder::BuildUpgraders(unsigned int startVersion, unsigned int targetVersion, IdxCTreeApp* app,
                                           const db_params_t& params, UpgraderList_t& list) {
    UpgraderFactory factory;
    unsigned int version = startVersion;
    while (version < targetVersion) {
        std::unique_ptr<Upgrader> step = factory.GetUpgrader(version, app, params);
        if (!step) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get upgrader for version [%u]", version);
        m_logger.DebugLvl(1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Built Upgrader to upgrade Db from version [%u] to version [%u]", version, targetVersion);
        // Read before the move below, which leaves step empty. The out version must be higher than
        // the current one, or the loop would not end.
        version = step->GetOutVersion();
        list.push_back(std::move(step));
    }
    return KeskError();
}

}  // namespace I2
