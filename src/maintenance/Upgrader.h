// The upgrade chain of an index database: one step (Upgrader) per stored version from 0 to 11,
// each bringing the database one version on. A step checks that the stored version is its
// in-version, does its work, and only then stores its out-version, so a step that fails (or whose
// process dies) leaves the version where it was and runs again at the next open, while the steps
// before it stay done. Every step's work may run twice without harm.
//
// Ownership: UpgradersBuilder appends steps the caller owns; a step borrows its application.
// Thread rules: a chain runs on its caller's thread, which owns the application meanwhile.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "dbmanager/DbParams.h"

namespace I2 {

class IdxCTreeApp;

namespace DbVersions {
// The stored versions of an index database; kLatest is the one this system writes.
enum DbVersionNum : uint32_t { kVersion0 = 0, kLatest = 12 };
}  // namespace DbVersions

// A step from one version to the next. The base class's own work is the database's corruption
// check (9 to 10).
class Upgrader {
public:
    Upgrader(IdxCTreeApp* app, const db_params_t& params, DbVersions::DbVersionNum inVersion,
             DbVersions::DbVersionNum outVersion);
    virtual ~Upgrader() = default;
    Upgrader(const Upgrader&) = delete;
    Upgrader& operator=(const Upgrader&) = delete;

    // DoPreUpgrade, DoUpgrade, DoPostUpgrade; the first failure is returned.
    KeskError Upgrade();
    uint32_t GetOutVersion() const { return m_outVersion; }
    uint32_t GetInVersion() const { return m_inVersion; }

protected:
    // 1001 "Db is in unexpected version [%u] expected [%u]" unless the stored version is the in-version.
    KeskError DoPreUpgrade();
    // Stores the out-version.
    KeskError DoPostUpgrade();
    virtual KeskError DoUpgrade();

    IdxCTreeApp* m_app;
    db_params_t m_params;
    uint32_t m_inVersion;
    uint32_t m_outVersion;
    EvDebug m_logger;
};

// Steps whose version changed nothing in the database.
class Upgrader_Dummy : public Upgrader {
public:
    using Upgrader::Upgrader;

protected:
    KeskError DoUpgrade() override;
};

// 0 to 1: a Mac client's index compares paths without regard to case; its object GUIDs are derived
// again under that rule in every view but "Troubleshooting".
class MacCaseInsensitive_Upgrader : public Upgrader {
public:
    MacCaseInsensitive_Upgrader(IdxCTreeApp* app, const db_params_t& params);

protected:
    KeskError DoUpgrade() override;
};

// 5 to 6: the archive stubs are resolved again under the new stub schema.
class TrelisSchemaChange_ReResolve : public Upgrader {
public:
    using Upgrader::Upgrader;

protected:
    KeskError DoUpgrade() override;
};

// 7 to 8: the object GUIDs of the system-state and smart-content views are derived again.
class SystemStateGuidRecomputation_Upgrader : public Upgrader {
public:
    SystemStateGuidRecomputation_Upgrader(IdxCTreeApp* app, const db_params_t& params);

protected:
    KeskError DoUpgrade() override;
};

// 8 to 9: a Mac client's smart-content view is derived again.
class MacSmartContentGuidRecomputation_Upgrader : public Upgrader {
public:
    MacSmartContentGuidRecomputation_Upgrader(IdxCTreeApp* app, const db_params_t& params);

protected:
    KeskError DoUpgrade() override;
};

using UpgraderList_t = std::list<std::unique_ptr<Upgrader>>;

class UpgraderFactory {
public:
    // The step whose in-version is version; null for kLatest and above.
    std::unique_ptr<Upgrader> GetUpgrader(unsigned int version, IdxCTreeApp* app, const db_params_t& params);
};

class UpgradersBuilder {
public:
    // Appends the steps from startVersion to targetVersion (nothing when start is not below target);
    // 1001 "Failed to get upgrader for version [%u]" when a version has no step (the steps
    // appended before stay).
    KeskError BuildUpgraders(unsigned int startVersion, unsigned int targetVersion, IdxCTreeApp* app,
                             const db_params_t& params, UpgraderList_t& list);

private:
    EvDebug m_logger;
};

}  // namespace I2
