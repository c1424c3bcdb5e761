// The follow-up workers of a compaction request: the compaction of a database and its deletion.
// Each takes what it needs in the order database mutex, database lock, job information, and gives
// back what it took in the opposite order on every outcome.
#include <memory>
#include <optional>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "base/Periods.h"
#include "core/AppTypeTable.h"
#include "core/ConfigKeys.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using Request = Indexing::CompactDbReq;

constexpr uint32_t kBackupJobInfoType = 1;
constexpr int kDefaultEnforceDays = 30;

// Whether an unforced request finds the last compaction too recent.
bool CompactedTooRecently(const Indexing::DbProps& props) {
    int enforceDays = kDefaultEnforceDays;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_COMPACTION_ENFORCE_DAYS, "", enforceDays);  // unset: 30
    // Whole days, rounded down: with a limit of 30, a compaction 29 days and 23 hours ago gives 29
    // and is too recent, while one exactly 30 days ago is not. A last compaction time of 0 gives
    // an age of many thousand days and so does not hold a compaction back.
    const int32_t age = static_cast<int32_t>(
        (static_cast<int64_t>(Utils::Clock::Now()) - props.get(Indexing::DbProps::kLastCompactionTime)) / kSecondsPerDay);
    return age < enforceDays;
}

// What a compaction worker took, given back by its end in the opposite order.
struct CompactionHolds {
    CompactionHolds() = default;
    // A copy would give the same mutex, lock and job information back a second time.
    CompactionHolds(const CompactionHolds&) = delete;
    CompactionHolds& operator=(const CompactionHolds&) = delete;

    std::string key, jobName;
    db_params_t params;
    uint64_t jobId = 0;
    // Each flag is set by the step that takes the thing, and the destructor gives back only what
    // is flagged. That lets a compaction stop at any step without cleanup of its own.
    bool mutexAcquired = false;
    bool lockGranted = false;
    bool jobCreated = false;

    ~CompactionHolds() {
        IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
        if (jobCreated) (void)manager->ReleaseJobInfo(jobName, false, false);  // harmless once gone
        bool released = false;
        // Only this worker's own lock is ended; the manager leaves other jobs' alone anyway.
        if (lockGranted) (void)manager->unlock(params.dbGroup, params.dbName, jobId, released, 0);
        if (mutexAcquired) manager->ReleaseDbMutex(key);
    }
};

// Steps 7 to 14 of a compaction, holding what they take in holds.
KeskError RunCompaction(const KeskCRef<Request>& request, EvDebug& log, CompactionHolds& holds, bool force) {
    // The early returns below release nothing themselves; whatever has been taken by then is
    // recorded in holds, which belongs to the caller.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    // The application first: without one there is nothing to compact with, and nothing is taken.
    const int64_t appType = request.get(Request::kAppType);
    std::unique_ptr<IdxCTreeApp> app(AppTypeTable::Make(static_cast<unsigned long>(appType)));
    if (!app) return AppNotCreatedError(IDX_HERE, appType);

    // A mutex that is not obtained gets no message of its own: lockGranted stays false, and the
    // check after this block reports it together with a refused lock.
    holds.mutexAcquired = manager->AcquireDbMutex(holds.key);
    if (holds.mutexAcquired) {
        KeskError err = manager->lock(app.get(), holds.params, holds.jobId, IdxCTreeDbManager::kLockJob,
                                      holds.lockGranted, 0);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (!holds.lockGranted) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lock DB.");

    DbCache* cache = nullptr;
    // The order of the tests matters: cache is used only when the lookup succeeded. A failed
    // lookup is answered with the same text as a running upgrade or compaction.
    if (manager->GetDbCache(holds.params, cache).IsError() || cache->IsBeingUpgraded() || cache->IsUnderCompaction()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to compact now as upgrade/compaction is in progress.");
    }
    // The job name is derived from the database key, so a second compaction of the same database
    // meets the existing entry. access stays in scope through the compaction because jobInfo below
    // is a raw pointer taken from it.
    AccessJobInfo access = manager->HoldJobInfo(kBackupJobInfoType, holds.jobName, holds.params.dbGroup,
                                                holds.params.dbName, holds.jobCreated, holds.jobId);
    if (!holds.jobCreated || access.get() == nullptr) {
        holds.jobCreated = false;  // another's: it is not this worker's to release
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating JobInfo Object. possibly task already exist.");
    }
    IndexingJobInfo* jobInfo = access.get();
    jobInfo->SetDbGroup(holds.params.dbGroup);
    jobInfo->SetDbName(holds.params.dbName);
    // The application type is set only where the job information really is of the backup kind; any
    // other kind goes on without it.
    if (auto* backupJob = dynamic_cast<BackupJobInfo*>(jobInfo)) backupJob->SetAppType(static_cast<uint32_t>(appType));
    jobInfo->SetClientName(request.get(Request::kClientName));
    jobInfo->SetOrbinNumber(static_cast<uint32_t>(request.get(Request::kOrbinId)));
    app->SetJobInfoObject(jobInfo);

    // -1 tells CompactDb that the request gave no retention, which keeps an explicit 0 distinct
    // from an absent value. The cycles below follow the same rule.
    const int retentionDays = request.has(Request::kRetentionDays) ? static_cast<int>(request.get(Request::kRetentionDays)) : -1;
    const int retentionCycles =
        request.has(Request::kRetentionCycles) ? static_cast<int>(request.get(Request::kRetentionCycles)) : -1;
    const long long lastCheckpointTime = request.get(Request::kLastCheckpointTime);
    (void)cache->SetUnderCompaction();  // refused above while set; this worker's own mark now
    KeskError result = app->CompactDb(retentionDays, retentionCycles, lastCheckpointTime, force);
    // The mark is cleared before the result is looked at, so a compaction that returns an error
    // does not leave the database refusing later ones.
    cache->ClearUnderCompaction();
    // app is declared before access and therefore destroyed after it; without this line it would
    // still point at the job information once access is gone.
    app->SetJobInfoObject(nullptr);
    if (result.IsError()) return result.Push(IDX_HERE);
    log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Finished Compacting DB [%s]", holds.params.dbName.c_str());
    return KeskError();
}

}  // namespace

// Worker entry that takes ownership of arg. It reads the properties, checks how recent the last
// compaction is, compacts, gives everything back and then reports the status. A skipped request
// returns early without a status message, and the return value is null on every path, so the
// outcome shows only in the log and the status.
void* IdxCTreeApp::ProcessCompactDb(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param || !IsRequestOf<Request>(*param)) return nullptr;
    const auto request = RequestOf<Request>(*param);
    // Held in an optional so that the release can happen before the function ends. On an early
    // return no flag is set yet, and its destructor gives nothing back.
    std::optional<CompactionHolds> holds(std::in_place);
    holds->jobId = static_cast<uint64_t>(request.get(Request::kJob));
    JobLogScope jobLog(holds->jobId);
    EvDebug& log = jobLog.Log();
    holds->params = db_params_t(request.get(Request::kGroup), request.get(Request::kDbName));
    holds->key = Utils::FormBackupSetAndDbName(holds->params.dbGroup, holds->params.dbName);
    holds->jobName = holds->key + "_compaction";
    const std::string dbName = holds->params.dbName;

    Indexing::DbProps props;
    // The field must be present and not 0. Force bypasses the test of recency but not the need for
    // readable properties, and it is passed on to CompactDb.
    const bool force = request.has(Request::kForce) && request.get(Request::kForce) != 0;
    // Read before the mutex or the lock is taken, so a skipped request does not hold up other work
    // on the database.
    if (IdxCTreeDbManager::Instance()->ReadDbProps(holds->params, props).IsError()) {
        log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__),
                     "Skipping compaction for DB [%s] as we are unable to read db properties", dbName.c_str());
        return nullptr;
    }
    if (!force && CompactedTooRecently(props)) {
        log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Skipping compaction for DB [%s] as criteria is not met",
                     dbName.c_str());
        return nullptr;
    }
    log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "started Compacting DB [%s]", dbName.c_str());

    const KeskError outcome = RunCompaction(request, log, *holds, force);
    if (outcome.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Compaction failed for Db [%s]. Error: [%s]",
                     dbName.c_str(), outcome.GetText().c_str());
    }
    // Done before the status is sent, so whoever acts on the status does not run into this
    // worker's own lock.
    holds.reset();  // job, lock and mutex given back, in that order
    Common::Ack answer;
    (void)Utils::VelmarCallHelper::Instance(false)->SendCompactionStatus(outcome.IsSuccess(),
                                                                          request.get(Request::kDbName), answer);
    return nullptr;
}

// Deletes a database under its mutex and a write lock. Each failure is gathered in outcome rather
// than returned, so all paths past the parsing meet at one place that logs the error and releases
// what was taken. Unlike a compaction, it sends no status message.
void* IdxCTreeApp::ProcessDeleteDbReq(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param || !IsRequestOf<Request>(*param)) return nullptr;
    const auto request = RequestOf<Request>(*param);
    const uint64_t jobId = static_cast<uint64_t>(request.get(Request::kJob));
    JobLogScope jobLog(jobId);
    EvDebug& log = jobLog.Log();
    const std::string dbGroup = request.get(Request::kGroup);
    const std::string dbName = request.get(Request::kDbName);
    const std::string key = Utils::FormBackupSetAndDbName(dbGroup, dbName);
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();

    bool mutexAcquired = false;
    bool locked = false;
    KeskError outcome;
    // Names that could leave the index home are refused before anything is taken.
    if (IndexDirManager::CheckPathComponent(dbName).IsError() || IndexDirManager::CheckPathComponent(dbGroup).IsError() ||
        dbName.find("..") != std::string::npos || dbGroup.find("..") != std::string::npos) {
        // Two dots are refused anywhere in either name, so "a..b" is rejected as well as "..".
        outcome = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid DBGroup:DBName [%s:%s] passed.", dbGroup.c_str(),
                                          dbName.c_str());
    } else if (!(mutexAcquired = manager->AcquireDbMutex(key))) {
        outcome = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to acquire Mutex for DB [%s].", key.c_str());
    } else {
        const db_params_t params(dbGroup, dbName);
        std::unique_ptr<IdxCTreeApp> app(AppTypeTable::Make(static_cast<unsigned long>(request.get(Request::kAppType))));
        KeskError err = manager->lock(app.get(), params, jobId, IdxCTreeDbManager::kLockWrite, locked, 0);
        // A lock can fail with an error or simply not be granted, and either one stops the
        // deletion. The error text may then say little, since a refusal need not carry an error.
        if (err.IsError() || !locked) {
            outcome = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lockDB. Error [%s]", err.GetText().c_str());
        } else {
            app.reset();  // it holds nothing of the database, which goes now
            // Reached only with both the mutex and the write lock held, and both are kept until
            // the removal has ended.
            err = manager->RemoveDatabase(params, true);
            if (err.IsError()) {
                outcome = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to remove database [%s] with error [%s]",
                                                  dbName.c_str(), err.GetText().c_str());
            }
        }
    }
    if (outcome.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "ProcessDeleteDbReq failed with Error [%s]",
                     outcome.GetText().c_str());
    }
    bool released = false;
    // The lock goes before the mutex, the reverse of how they were taken. For refused names both
    // flags are still false and nothing is released.
    if (locked) (void)manager->unlock(dbGroup, dbName, jobId, released, 0);  // its result changes nothing now
    if (mutexAcquired) manager->ReleaseDbMutex(key);
    return nullptr;
}

}  // namespace I2
