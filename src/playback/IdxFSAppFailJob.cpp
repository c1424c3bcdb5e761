// The two other ends of a backup job's index work, each on a request of its own: a failed job's
// data is marked failed in the index, and a committed job is hard-committed. Neither runs the job
// commit's steps.
#include "base/IdxUtils.h"
#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/PendingJobWork.h"
#include "messages/MessageClasses.h"
#include "playback/JobImages.h"
#include "playback/PlayBackJobTotals.h"

namespace I2 {

namespace {

// A failed job is never committed: what its logs and job-commit file kept for the commit goes.
// Left behind it would change nothing but the file's size, so a failure is only logged.
void ForgetKeptForCommit(CommonView& common, const std::string& dbName, uint64_t jobId) {
    IndexTransaction unit(common.GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsSuccess()) {
        err = PendingJobWork::ClearKeysStartingWith(
            *common.GetStore(), IndexingJobInfo::JobIdentifierPrefix(kJobTypePlayback, dbName, jobId));
    }
    if (err.IsSuccess()) err = unit.Commit();
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Could not forget what job [%llu] kept for its commit: %s",
                     static_cast<unsigned long long>(jobId), err.GetText().c_str());
    }
}

}  // namespace

KeskError IdxCTreeApp::FailJobAndCleanUp(Indexing::FailJob*) { return KeskError(); }

KeskError IdxFSApp::FailJobAndCleanUp(Indexing::FailJob* request) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const db_params_t params(request->get(Indexing::FailJob::kBackupSetGuid), request->get(Indexing::FailJob::kDb));
    const uint64_t jobId = static_cast<uint64_t>(request->get(Indexing::FailJob::kJob));
    // The failed job's playback ends here: its information and counter totals go, whatever
    // becomes of its data below (a worker still holding the information keeps it alive).
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    for (const std::string& identifier : manager->FindJobIdentifiers(kJobTypePlayback, params.dbName, jobId)) {
        (void)manager->ReleaseJobInfo(identifier, false, false);  // always success
        PlayBackJobTotals::Forget(identifier);
    }
    KeskError err = OpenDb(params, DBMODE_WRITE);
    if (err.IsError()) return err.Push(IDX_HERE);

    const int32_t orbinId = static_cast<int32_t>(request->get(Indexing::FailJob::kOrbinId));
    const uint32_t orbinNumber = m_orbinIdMapper.idToNumber(static_cast<uint32_t>(orbinId));
    m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__), "Failing job [%llu] orbinId [%d]",
                      static_cast<unsigned long long>(jobId), orbinId);

    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);  // the database is closed with the application
    // A failure here leaves the failed job's data looking usable: the requester must hear of it.
    err = JobImages(*common).HandleFailedJob(jobId, orbinNumber);
    if (err.IsSuccess()) ForgetKeptForCommit(*common, params.dbName, jobId);
    (void)CloseDb();  // the change is committed or rolled back already
    // Readers of the index after its job failed open it anew.
    (void)manager->CloseIdleConnections(params);  // the database was opened by these parameters
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::HardCommitJob(Indexing::HardCommitReq* request) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const std::string dbGroup = request->get(Indexing::HardCommitReq::kGroupName);
    const std::string dbName = request->get(Indexing::HardCommitReq::kDbName);
    const uint64_t jobId = static_cast<uint64_t>(request->get(Indexing::HardCommitReq::kJob));
    const uint32_t orbinNumber = static_cast<uint32_t>(request->get(Indexing::HardCommitReq::kOrbinNumber));
    const db_params_t params(dbGroup, dbName);
    const std::string nameText = Utils::FormBackupSetAndDbName(dbGroup, dbName);
    const std::string jobName = nameText + "_HardCommit_" + std::to_string(jobId);

    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool created = false;
    auto* job = dynamic_cast<BackupJobInfo*>(manager->GetJobInfo(kJobTypePlayback, jobName, dbGroup, dbName, created, jobId));
    if (!created || job == nullptr) {
        // Another hard commit of the job holds the name: this one leaves it alone.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to create job info object for hard commit.");
    }

    bool opened = false;
    KeskError err = OpenDb(params, DBMODE_WRITE);
    if (err.IsSuccess()) {
        opened = true;
        if (manager->IsDbLocked(params)) err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Index [%s] is locked", nameText.c_str());
    }
    CommonView* common = nullptr;
    if (err.IsSuccess()) err = OpenCommonView(common);
    bool committed = false;
    uint32_t state = 1;
    if (err.IsSuccess()) err = JobImages(*common).IsJobCommitted(jobId, orbinNumber, committed, state);
    if (err.IsSuccess() && committed && state != kImageStateHardCommitted) {
        err = job->ReadIdxDataValidationInfo(manager->GetIndexPath());
    }
    if (err.IsSuccess() && committed && state != kImageStateHardCommitted) {
        job->SetOrbinNumber(orbinNumber);
        SetJobInfoObject(job);
        err = JobImages(*common).HardCommitJob(*job);
    }

    // The job information is released below: the application must not keep pointing at it.
    if (GetJobInfoObject() == job) SetJobInfoObject(nullptr);
    (void)manager->ReleaseJobInfo(jobName, false, err.IsSuccess());
    if (opened) (void)CloseDb();  // the hard commit is committed or rolled back already
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
