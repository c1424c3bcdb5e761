// CheckpointCatalog records which subclient indexes are split into checkpoint databases, one per
// backup cycle: for each (backup set, database, subclient GUID text) the checkpoints by name, each
// with the seven values that describe its cycle and the jobs it holds. The database manager keeps
// one; tests and the host enter checkpoints, and the consistency check hands a browse of a split
// subclient what is entered for it. What it holds and hands out is plain data, copied.
//
// Threads: every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/Mutex.h"
#include "messages/MessageClasses.h"

namespace I2 {

// One checkpoint database of a subclient's index.
struct CheckpointRecord {
    std::string dbName;
    // Numbered 1 to 7 (values[0] is value 1): value 4 and value 5 are the two subclient values a
    // browse of the checkpoint carries, value 6 and value 7 the start and end of the time range
    // the checkpoint covers; values 1 to 3 are kept as given.
    uint64_t values[7] = {0, 0, 0, 0, 0, 0, 0};
    databrowse::JobInfoList jobs;
};

class CheckpointCatalog {
public:
    CheckpointCatalog() = default;
    CheckpointCatalog(const CheckpointCatalog&) = delete;
    CheckpointCatalog& operator=(const CheckpointCatalog&) = delete;

    // Enters checkpoint for the subclient of database dbName of dbGroup, replacing the one of the
    // same name.
    void Add(const std::string& dbGroup, const std::string& dbName, const std::string& subclient,
             const CheckpointRecord& checkpoint);
    // The checkpoints of that subclient in name order; none when its index is not split.
    std::vector<CheckpointRecord> Find(const std::string& dbGroup, const std::string& dbName,
                                       const std::string& subclient) const;
    // Forgets every checkpoint.
    void Clear();

private:
    using Key = std::tuple<std::string, std::string, std::string>;  // backup set, database, subclient

    mutable Mutex m_mutex;
    std::map<Key, std::map<std::string, CheckpointRecord>> m_checkpoints GUARDED_BY(m_mutex);
};

}  // namespace I2
