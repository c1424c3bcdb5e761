// The database manager's checks before a backup-set split.
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "messages/MessageClasses.h"

namespace I2 {

// Nothing is changed here: props is filled only to prove that the properties can be read, and its
// contents are not looked at.
KeskError IdxCTreeDbManager::CheckDbForSplit(const db_params_t& params) {
    const std::string name = JoinedName(params.dbGroup, params.dbName);
    Indexing::DbProps props;
    DbCache* cache = nullptr;
    // The || stops at the first failure, and cache is dereferenced below only after both calls
    // succeeded. Either failure is answered with the same 1001, so the inner error does not reach
    // the caller.
    if (ReadDbProps(params, props).IsError() || GetDbCache(params, cache).IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Database [%s] cannot be read", name.c_str());
    }
    if (!cache->GetIsValid()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Database [%s] is not valid", name.c_str());
    if (IsDbUnderRecon(params)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Database [%s] is being rebuilt", name.c_str());
    }
    return KeskError();
}

// Answers 2 for every record and leaves the job argument untouched, so a caller must not read it
// afterwards.
KeskError IdxCTreeDbManager::FetchCheckpointInfo(const DbConsistencyCheckRecord& record,
                                                 Indexing::GetArchFileInfoForJobs&) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No checkpoints of database [%s]",
                                   JoinedName(record.dbGroup, record.dbName).c_str());
}

// Refuses every record with 150 before looking at the job information.
KeskError IdxCTreeDbManager::HandleCheckpoint(const DbConsistencyCheckRecord& record,
                                              const Indexing::GetArchFileInfoForJobs&) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Checkpoints of database [%s] are not supported",
                                   JoinedName(record.dbGroup, record.dbName).c_str());
}

}  // namespace I2
