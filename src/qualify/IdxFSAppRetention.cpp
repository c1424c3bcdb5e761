// IdxFSApp: the retention routine's trigger. A pruning request runs the routine on its database
// when the trigger's criteria say it is due, under the database's mutex and the pruning job's
// information.
#include <memory>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "base/ScopeExit.h"
#include "base/Periods.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbConsistencyCheckItem.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "messages/IndexingMessages.h"
#include "qualify/FSQualifier.h"

namespace I2 {

KeskError IdxFSApp::InitiateRetentionRoutine(Indexing::IdxPruningRequestMsg* request) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const std::string group = request->get(Indexing::IdxPruningRequestMsg::kGroup);
    const std::string dbName = request->get(Indexing::IdxPruningRequestMsg::kDbName);
    // The names become a directory below the index home: none may leave it.
    if (IndexDirManager::CheckPathComponent(group).IsError() || IndexDirManager::CheckPathComponent(dbName).IsError()) {
        KeskError err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid DBGroup:DBName [%s:%s] passed.", group.c_str(),
                                                dbName.c_str());
        m_logger.DebugLvl(-1, caller, "Retention Routine failed for Db [%s]. Error: [%s]", dbName.c_str(),
                          err.GetText().c_str());
        return err;
    }
    // Every age is counted back from the reference time in 32 bits: a time no such clock holds
    // (negative, or past 2106) would be cut into another time and judge every version from it.
    const int64_t referenceTime = request->get(Indexing::IdxPruningRequestMsg::kReferenceTime);
    if (!Utils::FitsUint32(referenceTime)) {
        KeskError err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid reference time [%lld] passed.",
                                                static_cast<long long>(referenceTime));
        m_logger.DebugLvl(-1, caller, "Retention Routine failed for Db [%s]. Error: [%s]", dbName.c_str(),
                          err.GetText().c_str());
        return err;
    }
    const std::string mutexName = Utils::FormBackupSetAndDbName(group, dbName);
    const std::string jobIdentifier = IndexingJobInfo::JobIdentifier(kJobTypePruning, dbName);
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();

    // Another holder of the mutex (a compaction, a delete, another pruning) owns the database
    // now: nothing runs, and what it holds (its mutex, its job information) stays its own.
    if (!manager->AcquireDbMutex(mutexName)) {
        KeskError err =
            FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Unable to lock DB [%s] for retention routine.", mutexName.c_str());
        m_logger.DebugLvl(-1, caller, "Retention Routine failed for Db [%s]. Error: [%s]", dbName.c_str(),
                          err.GetText().c_str());
        return err;
    }

    auto run = [&]() -> KeskError {
        DbCache* cache = nullptr;
        if (manager->GetDbCache(db_params_t(group, dbName), cache).IsError() || cache->IsBeingUpgraded()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to compact now as upgrade is in progress.");
        }
        bool created = false;
        AccessJobInfo access = manager->HoldJobInfo(kJobTypePruning, jobIdentifier, group, dbName, created, 0);
        if (access.get() == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to create jobinfo object for idx pruning request for DB [%s]",
                                           dbName.c_str());
        }
        if (access.get()->GetClientName().empty()) access.get()->SetClientName(manager->GetClientName());
        SetJobInfoObject(access.get());
        // The job information goes with the access below; the application must not keep it.
        const ScopeExit forget([this] { SetJobInfoObject(nullptr); });
        bool due = false;
        KeskError err = RetentionRoutineCriteria(group, dbName, due);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!due) {
            m_logger.DebugLvl(0, caller, "Retention Routine was skipped for DB [%s] since criteria wasnt met at IndexServer.",
                              group.c_str());
            return KeskError();
        }
        auto qualifier = std::make_unique<FSQualifier>();
        err = qualifier->Initialize(this, request);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = qualifier->RetentionRoutine();
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    };
    KeskError result = run();
    if (result.IsError()) {
        m_logger.DebugLvl(-1, caller, "Retention Routine failed for Db [%s]. Error: [%s]", dbName.c_str(),
                          result.GetText().c_str());
    }
    (void)manager->ReleaseJobInfo(jobIdentifier, false, false);  // harmless when none was made
    manager->ReleaseDbMutex(mutexName);
    return result;
}

KeskError IdxFSApp::RetentionRoutineCriteria(std::string backupSet, std::string dbName, bool& run) {
    run = false;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    IndexingJobInfo* jobInfo = GetJobInfoObject();
    if (jobInfo == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No job information set");
    std::string indexDir;
    KeskError err = IndexDirManager::Instance()->GetIndexDir(jobInfo->GetClientName(), 1, indexDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string dbDir = indexDir + "/" + backupSet + "/" + dbName;
    Indexing::DbProps props;
    err = Utils::ReadDbPropsFromDisk(dbDir, props);
    if (err.IsError()) return err.Push(IDX_HERE);

    Utils::ConfigLoader config;
    int minItemsKey = 0;
    int days = 0;
    (void)config.GetProperty(CONFIGID_RETENTIONROUTINE_ITEMS_ADDED_MIN, "", minItemsKey);  // unset: 0
    (void)config.GetProperty(CONFIGID_RETENTIONROUTINE_ENFORCE_DAYS, "", days);            // unset: 0
    const uint32_t minItems = static_cast<uint32_t>(minItemsKey);  // -1 reads as the largest count
    const int64_t now = static_cast<int64_t>(Utils::Clock::Now());
    // In 64 bits: a day count above 24855 would overflow 32.
    const int64_t due = props.get(Indexing::DbProps::kLastRetentionRoutineTime) + int64_t{days} * kSecondsPerDay;
    const int64_t itemsAdded = props.get(Indexing::DbProps::kItemsAddedSinceRetentionRoutine);
    if (now > due) {
        m_logger.DebugLvl(2, caller, "RetentionRoutine not run in last [%u] days. Considering DB [%s] for RetentionRoutine.",
                          static_cast<unsigned int>(days), dbDir.c_str());
        run = true;
    } else if (itemsAdded >= static_cast<int64_t>(minItems)) {
        m_logger.DebugLvl(2, caller,
                          "Items added since last RetentionRoutine [%lld] exceed threshold [%d].  Considering DB [%s] for "
                          "RetentionRoutine.",
                          static_cast<long long>(itemsAdded), static_cast<int>(minItems), dbDir.c_str());
        run = true;
    } else {
        m_logger.DebugLvl(7, caller, "DB [%s] was skipped for retention routine trigger.", dbDir.c_str());
    }
    return KeskError();
}

}  // namespace I2
