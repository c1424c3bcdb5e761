// The requests of a backup-set split: the preparation that checks and locks the backup-set index,
// runs one split worker per subclient on eight lanes of the database pool, has the replacement put
// the subclient indexes in place, runs one folder-size worker per subclient and reports the
// outcome to the management server; and the two workers.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/IdxUtils.h"
#include "core/AppTypeTable.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "maintenance/SplitBackupsetReq.h"
#include "maintenance/SplitMoments.h"
#include "messages/MessageClasses.h"
#include "playback/ManagementServerRequests.h"

namespace I2 {

namespace {

using Request = Indexing::CompactDbReq;

constexpr uint32_t kBackupJobInfoType = 1;
constexpr size_t kSplitLanes = 8;
constexpr uint32_t kOpenEndTime = 0xFFFFFFFF;
constexpr int kStatusSplit = 2;
constexpr int kStatusNotSplit = 3;

// The eight lanes of one split: keys of the group and numbers drawn from a generator of the
// call's own, seeded with the time, so that no other user of the process's generator is disturbed.
std::vector<TP_SerialID> DrawSplitLanes(const std::string& dbGroup) {
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    std::vector<TP_SerialID> lanes;
    for (size_t k = 0; k < kSplitLanes; ++k) {
        lanes.push_back(GetSerialIdForTP(dbGroup + "_SplitBackupset_" + std::to_string(generator())));
    }
    return lanes;
}

// Waits until no worker of job is left, or (unless untilNone) until the job should quit. True
// when no worker is left.
bool WaitForWorkers(const IndexingJobInfo& job, bool untilNone) {
    for (;;) {
        if (job.GetWorkerCount() == 0) return true;
        if (!untilNone && job.ShouldQuitJob()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(GetSplitTimings().pollMs));
    }
}

// A worker's own application, of the split job's application type, working for the job.
KeskError MakeWorkerApp(IndexingJobInfo* job, std::unique_ptr<IdxCTreeApp>& app) {
    const auto* backupJob = dynamic_cast<const BackupJobInfo*>(job);
    const uint32_t appType = backupJob != nullptr ? backupJob->GetAppType() : 0;
    app.reset(AppTypeTable::Make(appType));
    if (!app) return AppNotCreatedError(IDX_HERE, appType);
    app->SetJobInfoObject(job);
    return KeskError();
}

// What one preparation holds, given back by its tail.
struct SplitRun {
    std::string dbGroup, dbName, key, jobName, workDir;
    db_params_t params;
    uint64_t jobId = 0;
    bool mutexAcquired = false;
    bool lockGranted = false;
    bool jobCreated = false;
    AccessJobInfo job;
    // Set once the backup-set index is replaced (or nothing needed replacing) by a split whose
    // every worker succeeded: the management server hears status 2 from then on.
    bool replaced = false;
    std::map<std::string, Utils::BitMappedValue> subclients;
    std::vector<App::FSBackupSetUsage> usages;
    App::UpdateUsageAfterBackupsetSplit update;
};

// Queues one worker per subclient, subclient i under lane i mod 8; usages, when given, gets one
// entry per subclient for the folder-size workers.
KeskError QueueSplitWorkers(SplitRun& run, const std::vector<TP_SerialID>& lanes, KeskWorkerFn worker,
                            bool forFolderSizes) {
    IndexingJobInfo* job = run.job.get();
    if (forFolderSizes) run.usages.assign(run.subclients.size(), App::FSBackupSetUsage());
    size_t i = 0;
    for (const auto& [guid, afiles] : run.subclients) {
        auto item = std::make_unique<SplitBackupsetReq>();
        item->subclientGuid = ConvertIndexingToVQGuid(guid);
        item->jobInfo = job;
        if (forFolderSizes) {
            item->usage = &run.usages[i];
        } else {
            item->workDir = run.workDir;
            item->afiles = afiles;
        }
        const TP_SerialID lane = lanes[i % kSplitLanes];
        (void)ReachSplitMoment(SplitMoment::kWorkerQueued, item->subclientGuid, lane);  // a record only
        job->IncrWorkerCount();
        KeskError err = QueueOnDbPool(true, lane, worker, item.get());
        if (err.IsError()) {
            (void)job->DecrAndGetWorkerCount();
            job->SetSplitBackupsetStatus(false);
            job->SetQuitFlag();
            return err.Push(IDX_HERE);
        }
        item.release();  // the worker's now
        ++i;
    }
    return KeskError();
}

// Steps 2 to 10 of the preparation; what they take is held in run for the tail.
KeskError RunSplit(const KeskCRef<Request>& request, SplitRun& run, IdxCTreeApp& app, db_consistenty_req_t& check,
                   EvDebug& log) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    // The preparation keeps its pool thread while its workers run on the same pool: with no thread
    // besides it they would never start. Fewer threads than lanes only run fewer workers at once.
    const int threads = manager->GetDbPool()->GetThreadCount();
    if (threads < 2) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "The database pool has [%d] threads; a split needs at least [2].", threads);
    }
    KeskError err = app.ValidateDbAndAcquireLock(check);
    run.mutexAcquired = err.IsSuccess();
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "ValidateDbAndAcquireLock failed for DB [%s], with error [%s]",
                     run.key.c_str(), err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to get Mutex for DB.");
    }
    err = manager->lock(&app, run.params, run.jobId, IdxCTreeDbManager::kLockJob, run.lockGranted, 0);
    if (err.IsError() || !run.lockGranted) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to lock DB [%s]. Error [%s], isDbLocked [%d] ",
                     run.key.c_str(), err.GetText().c_str(), run.lockGranted ? 1 : 0);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lock DB.");
    }
    err = app.GetValidAfilesForEachSubclient(run.dbGroup, run.dbName, run.subclients);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "GetValidAfilesForEachSubclient failed Error[%s]",
                     err.GetText().c_str());
        return err.Push(IDX_HERE);
    }
    // A subclient's index takes the name of its GUID beside the backup-set index: one named as the
    // database itself (the jobs of rebuilt index logs are) would be the backup-set index, which the
    // replacement then removes as done with.
    for (const auto& entry : run.subclients) {
        if (ConvertIndexingToVQGuid(entry.first) != run.dbName) continue;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Subclient [%s] of DB [%s] bears the database's own name: its index cannot stand beside it.",
                     entry.first.c_str(), run.key.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Subclient [%s] bears the name of DB [%s]; it cannot be split.",
                                       entry.first.c_str(), run.key.c_str());
    }
    bool created = false;
    AccessJobInfo access = manager->HoldJobInfo(kBackupJobInfoType, run.jobName, run.dbGroup, run.dbName, created, run.jobId);
    if (!created || access.get() == nullptr) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Error while creating JobInfo Object in PrepareSplitBackupsetReq for jobIdentifier [%s]",
                     run.jobName.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating JobInfo Object. possibly task already exist.");
    }
    run.jobCreated = true;
    run.job = std::move(access);
    IndexingJobInfo* job = run.job.get();
    job->SetDbGroup(run.dbGroup);
    job->SetDbName(run.dbName);
    if (auto* backupJob = dynamic_cast<BackupJobInfo*>(job)) {
        backupJob->SetAppType(static_cast<uint32_t>(request.get(Request::kAppType)));
    }
    job->SetClientName(request.get(Request::kClientName));
    job->SetOrbinNumber(static_cast<uint32_t>(request.get(Request::kOrbinId)));
    job->SetNumOfSubclient(static_cast<uint32_t>(run.subclients.size()));
    job->SetEndTime(kOpenEndTime);

    const std::vector<TP_SerialID> lanes = DrawSplitLanes(run.dbGroup);
    err = QueueSplitWorkers(run, lanes, &IdxCTreeApp::ProcessSplitBackupsetReq, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A job told to stop, or a worker that failed, ends the split without its replacement; the
    // tail still waits for the workers that run.
    const bool noWorkerLeft = WaitForWorkers(*job, false);
    if (!noWorkerLeft) (void)ReachSplitMoment(SplitMoment::kStoppedWithWorkersRunning, std::string());  // a record only
    if (!noWorkerLeft || job->ShouldQuitJob() || !job->IsSplitBackupsetSuccess()) {
        job->SetSplitBackupsetStatus(false);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Split of DB [%s] did not complete.", run.dbName.c_str());
    }
    err = IdxCTreeApp::PostSplitBackupsetProcess(job, run.workDir);
    if (err.IsError()) {
        // Whatever step failed, the subclient indexes are not in place: the backup-set index stands.
        job->SetSplitBackupsetStatus(false);
        return err.Push(IDX_HERE);
    }
    run.replaced = true;

    err = QueueSplitWorkers(run, lanes, &IdxCTreeApp::ComputeFolderSizeAfterSplitBackupset, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    (void)WaitForWorkers(*job, true);  // the usages are read only once every worker ended
    for (const App::FSBackupSetUsage& usage : run.usages) run.update.edit(App::UpdateUsageAfterBackupsetSplit::kUsages).add(usage);
    log.DebugLvl(0, log.CallerName(__PRETTY_FUNCTION__), "UpdateUsageAfterBackupsetSplit serialize [%s] ",
                 run.update.AsString().c_str());
    if (job->GetError().IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Folder sizes of the subclient indexes of DB [%s] were not all computed.", run.dbName.c_str());
    }
    return KeskError();
}

// Tells the management server what became of the split.
void ReportSplit(const SplitRun& run, int status, EvDebug& log) {
    Utils::VelmarCallHelper* helper = Utils::VelmarCallHelper::Instance(false);
    if (status == kStatusSplit) {
        App::GenericEntityResponse answer;
        KeskError err = helper->request(run.update, answer);
        if (err.IsError() || !answer.has(App::GenericEntityResponse::kErrorCode) ||
            answer.get(App::GenericEntityResponse::kErrorCode) != 0) {
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                         "SendFileSystemUsageAfterSplit failed for backupsetguid[%s], Error: [%s], response [%s]",
                         run.dbGroup.c_str(), err.GetText().c_str(), answer.AsString().c_str());
        }
    }
    log.DebugLvl(0, log.CallerName(__PRETTY_FUNCTION__),
                 "Updating PostCompactionOperation property for backupsetguid [%s] to VQ, status: [%d]", run.dbGroup.c_str(),
                 status);
    KeskError err = helper->UpdatePostCompactionOperation(run.dbName, run.dbGroup, status);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "PostCompactionOperation failed for backupsetguid[%s], Error: [%s]",
                     run.dbGroup.c_str(), err.GetText().c_str());
    }
}

}  // namespace

KeskError IdxCTreeApp::ValidateDbAndAcquireLock(db_consistenty_req_t& request) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    const db_params_t params(request.dbGroup, request.dbName);
    if (manager->CheckDbForSplit(params).IsError()) {
        Indexing::GetArchFileInfoForJobs checkpoints;
        KeskError err = manager->FetchCheckpointInfo(request, checkpoints);
        if (err.IsError() || checkpoints.get(Indexing::GetArchFileInfoForJobs::kJobArchFiles).empty()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "FetchCheckpointInfo failed or returned empty results.");
        }
        err = manager->HandleCheckpoint(request, checkpoints);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    const std::string key = Utils::FormBackupSetAndDbName(request.dbGroup, request.dbName);
    if (!manager->AcquireDbMutex(key)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to acquire Mutex for DB.");
    // Held on success only, so that the caller knows what to give back.
    KeskError err;
    Indexing::DbProps props;
    DbCache* cache = nullptr;
    if (manager->ReadDbProps(params, props).IsError()) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                      "Skipping coversion to subclient index as we are unable to read db properties.");
    } else if (manager->GetDbCache(params, cache).IsError() || cache->IsBeingUpgraded() || cache->IsUnderCompaction()) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to split db as upgrade/compaction is in progress.");
    }
    if (err.IsError()) manager->ReleaseDbMutex(key);
    return err;
}

void* IdxCTreeApp::PrepareSplitBackupsetReq(void* arg) {
    std::unique_ptr<MsgHandlerParam> param = TakeHandlerParam(arg);
    if (!param || !IsRequestOf<Request>(*param)) return nullptr;
    const auto request = RequestOf<Request>(*param);
    SplitRun run;
    run.dbName = request.get(Request::kDbName);
    run.dbGroup = request.get(Request::kGroup);
    run.workDir = request.get(Request::kSplitDir);
    run.jobId = static_cast<uint64_t>(request.get(Request::kJob));
    run.key = Utils::FormBackupSetAndDbName(run.dbGroup, run.dbName);
    run.jobName = run.key + "_SplitBackupset";
    run.params = db_params_t(run.dbGroup, run.dbName);
    JobLogScope jobLog(run.jobId);
    EvDebug& log = jobLog.Log();

    const int64_t appType = request.get(Request::kAppType);
    db_consistenty_req_t check;
    check.dbName = run.dbName;
    check.dbGroup = run.dbGroup;
    check.clientName = request.get(Request::kClientName);
    check.application.reset(AppTypeTable::Make(static_cast<unsigned long>(appType)));
    KeskError outcome = check.application ? RunSplit(request, run, *check.application, check, log)
                                          : AppNotCreatedError(IDX_HERE, appType);
    if (outcome.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Split of DB [%s] failed. Error: [%s]", run.key.c_str(),
                     outcome.GetText().c_str());
    }

    // The common tail. No worker may outlive what it borrows: the job and the usage list.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    if (run.job.get() != nullptr) (void)WaitForWorkers(*run.job.get(), true);
    bool released = false;
    if (run.lockGranted) (void)manager->unlock(run.dbGroup, run.dbName, run.jobId, released, 0);  // harmless if gone
    int status = kStatusNotSplit;
    if (run.jobCreated) {
        if (run.replaced) status = kStatusSplit;
        run.job.get()->SetQuitFlag();
        run.job.reset();
        (void)manager->ReleaseJobInfo(run.jobName, false, false);  // harmless once gone
    }
    if (run.mutexAcquired) manager->ReleaseDbMutex(run.key);
    param.reset();
    ReportSplit(run, status, log);
    return nullptr;
}

void* IdxCTreeApp::ProcessSplitBackupsetReq(void* arg) {
    std::unique_ptr<SplitBackupsetReq> item(static_cast<SplitBackupsetReq*>(arg));
    if (!item || item->jobInfo == nullptr) return nullptr;
    IndexingJobInfo* job = item->jobInfo;
    const std::string dbName = job->GetDbName();
    const std::string guid = item->subclientGuid;
    {
        JobLogScope jobLog(job->GetJobId());
        EvDebug& log = jobLog.Log();
        std::unique_ptr<IdxCTreeApp> app;
        KeskError err = ReachSplitMoment(SplitMoment::kWorkerStarted, guid);
        if (err.IsSuccess()) err = MakeWorkerApp(job, app);
        if (err.IsSuccess()) err = app->SpliBackupsetToSubclientIndex(guid, item->afiles, item->workDir);
        if (err.IsSuccess()) {
            log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Finished converting DB [%s] to subclient [%s]",
                         dbName.c_str(), guid.c_str());
        } else {
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Spliting to subclient [%s] failed for Db [%s]. Error: [%s]",
                         guid.c_str(), dbName.c_str(), err.GetText().c_str());
            job->SetSplitBackupsetStatus(false);
            job->SetQuitFlag();
        }
        (void)ReachSplitMoment(SplitMoment::kWorkerEnded, guid);
    }
    item.reset();
    // The last touch of the job: the preparation may release it once the count is 0.
    (void)job->DecrAndGetWorkerCount();
    return nullptr;
}

void* IdxCTreeApp::ComputeFolderSizeAfterSplitBackupset(void* arg) {
    std::unique_ptr<SplitBackupsetReq> item(static_cast<SplitBackupsetReq*>(arg));
    if (!item || item->jobInfo == nullptr || item->usage == nullptr) return nullptr;
    IndexingJobInfo* job = item->jobInfo;
    const std::string dbGroup = job->GetDbGroup();
    const std::string guid = item->subclientGuid;
    {
        JobLogScope jobLog(job->GetJobId());
        EvDebug& log = jobLog.Log();
        item->usage->set(App::FSBackupSetUsage::kKind, 0);
        item->usage->set(App::FSBackupSetUsage::kDatabase, guid);
        unsigned long total = 0;
        std::unique_ptr<IdxCTreeApp> app;
        KeskError err = ReachSplitMoment(SplitMoment::kFolderSizeStarted, guid);
        if (err.IsSuccess()) err = MakeWorkerApp(job, app);
        if (err.IsSuccess()) err = app->ComputeFolderSizeForDb(dbGroup, guid, total);
        item->usage->set(App::FSBackupSetUsage::kBytes, static_cast<int64_t>(total));
        if (err.IsSuccess()) {
            log.DebugLvl(1, log.CallerName(__PRETTY_FUNCTION__), "Finished computing folder size for DB [%s]", guid.c_str());
        } else {
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Folder Size calculation failed for Db [%s]. Error: [%s]",
                         guid.c_str(), err.GetText().c_str());
            // The subclient indexes are in place by now: the other subclients are still measured,
            // and the split is reported with what was measured.
            job->SetError(err);
        }
    }
    item.reset();
    (void)job->DecrAndGetWorkerCount();
    return nullptr;
}

}  // namespace I2
