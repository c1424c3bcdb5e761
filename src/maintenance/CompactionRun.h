// CompactionRun is what one compaction of a file-system index (IdxFSApp::CompactDb) keeps from
// step to step: the database's names and paths, the properties read at the start and the copy
// that is written back, the prune selection, the components it emptied and the times it reports.
// A value owned by the compaction's thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <utility>

#include "base/BitMappedValue.h"
#include "base/WorkFolderOwner.h"
#include "dbmanager/DbParams.h"
#include "messages/MessageClasses.h"

namespace I2 {

class DbCache;

struct CompactionRun {
    db_params_t params;
    std::string clientName;
    uint64_t jobId = 0;
    std::string dbPath;
    std::string workDir;  // the compacted copy, laid out as the database directory
    std::string jobDir;   // the run's folder in the temporary folder, claimed for the run's life
    Utils::WorkFolderOwner jobDirOwner;
    Indexing::DbProps props;    // as read at the start
    Indexing::DbProps written;  // the copy of props that is written back
    uint32_t pruneTime = 0;
    Utils::BitMappedValue pruned, kept;
    uint32_t agedPercent = 0;
    std::set<uint32_t> prunedAfiles;
    bool compact = false;
    std::set<std::pair<std::string, std::string>> emptied;  // (view id, component id)
    bool replaceFailed = false;
    uint64_t sizeBefore = 0;
    time_t start = 0;
    time_t runTime = 0;
    DbCache* cache = nullptr;  // the database's, once the properties are written
};

}  // namespace I2
