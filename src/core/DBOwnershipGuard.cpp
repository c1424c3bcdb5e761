/*
 * Notes at construction whether a database was already cached, and at destruction asks the manager
 * to drop it if it was not and nothing else appears to use it.
 */
#include "core/DBOwnershipGuard.h"

#include "base/IdxUtils.h"
#include "base/KeskCRC32.h"
#include "dbmanager/IdxCTreeDbManager.h"

namespace I2 {

// The cache lookup reads m_dbParams, so that member must stay declared before m_wasCached.
DBOwnershipGuard::DBOwnershipGuard(const std::string& dbGroup, const std::string& dbName)
    : m_dbParams(dbGroup, dbName), m_wasCached(IdxCTreeDbManager::Instance()->IsDbCached(m_dbParams)) {}

DBOwnershipGuard::~DBOwnershipGuard() {
    if (m_wasCached) return;
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    // The lane comes from the database name alone, so work on a same-named database of another
    // group also counts as pending.
    const int64_t laneKey = KeskCRC32::LaneKey(m_dbParams.dbName);
    const bool underRecon = manager->IsDbUnderRecon(m_dbParams);
    const uint64_t pending = manager->GetDbPool()->getPendingWorkCount(laneKey);
    const std::string joinedName = Utils::FormBackupSetAndDbName(m_dbParams.dbGroup, m_dbParams.dbName);
    const int usage = manager->GetDbUsageCount(joinedName, 0);
    if (usage == 0 && !underRecon && pending <= 1) {
        // The manager refuses (16) when a connection or a waiting log appeared since the snapshot.
        (void)manager->RemoveDatabaseIfUnused(joinedName);
    }
}

}  // namespace I2
