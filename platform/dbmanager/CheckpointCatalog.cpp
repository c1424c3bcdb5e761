/*
 * Keeps checkpoints in a two-level map, first by the triple of backup set, database and subclient,
 * then by checkpoint name, and holds one mutex across each operation.
 */
#include "dbmanager/CheckpointCatalog.h"

namespace I2 {

void CheckpointCatalog::Add(const std::string& dbGroup, const std::string& dbName, const std::string& subclient,
                            const CheckpointRecord& checkpoint) {
    MutexLock lock(m_mutex);
    // operator[] makes the inner map for a subclient's first checkpoint, so no entry has to exist
    // beforehand.
    m_checkpoints[Key(dbGroup, dbName, subclient)].insert_or_assign(checkpoint.dbName, checkpoint);
}

std::vector<CheckpointRecord> CheckpointCatalog::Find(const std::string& dbGroup, const std::string& dbName,
                                                      const std::string& subclient) const {
    std::vector<CheckpointRecord> found;
    MutexLock lock(m_mutex);
    auto entry = m_checkpoints.find(Key(dbGroup, dbName, subclient));
    if (entry == m_checkpoints.end()) return found;
    for (const auto& [name, checkpoint] : entry->second) found.push_back(checkpoint);
    return found;
}

void CheckpointCatalog::Clear() {
    MutexLock lock(m_mutex);
    m_checkpoints.clear();
}

}  // namespace I2
