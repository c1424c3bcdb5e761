// Data aging of a file-system index: the archive files a data-aging request names are marked
// aged, counted for the next compaction, and every job left without data is marked invalid in
// the job-statistics report. Also the host's questions about archive files and full jobs.
#include <atomic>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "maintenance/AgingMoments.h"
#include "messages/MessageClasses.h"
#include "reports/JobStatsFile.h"

namespace I2 {

namespace {

constexpr uint32_t kBackupJobInfoType = 1;

std::atomic<AgingMomentHook> g_agingHook{nullptr};

void ReachAgingMoment(AgingMoment moment) {
    const AgingMomentHook hook = g_agingHook.load();
    if (hook != nullptr) hook(moment);
}

}  // namespace

void SetAgingMomentHook(AgingMomentHook hook) { g_agingHook.store(hook); }

KeskError IdxFSApp::AgeAfiles(Indexing::AfileTobackupSetGUID* request) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const db_params_t params(request->get(Indexing::AfileTobackupSetGUID::kGroup),
                             request->get(Indexing::AfileTobackupSetGUID::kDbName));
    const std::string jobName = Utils::FormBackupSetAndDbName(params.dbGroup, params.dbName) + "_Aging";
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool created = false;
    AccessJobInfo access = manager->HoldJobInfo(kBackupJobInfoType, jobName, params.dbGroup, params.dbName, created, 0);
    // Another aging of this database holds the name: this one leaves it and everything else alone.
    if (!created || access.get() == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "job object not created");
    }
    IndexingJobInfo* jobInfo = access.get();
    jobInfo->SetDbGroup(params.dbGroup);
    jobInfo->SetDbName(params.dbName);
    if (auto* backupJob = dynamic_cast<BackupJobInfo*>(jobInfo)) {
        backupJob->SetAppType(static_cast<uint32_t>(request->get(Indexing::AfileTobackupSetGUID::kAppType)));
    }
    SetJobInfoObject(jobInfo);

    KeskError result = AgeAfilesOfOpenJob(request, params);

    // The common end: the job goes, and so does the database, whatever happened above.
    SetJobInfoObject(nullptr);
    access.reset();
    (void)manager->ReleaseJobInfo(jobName, false, false);  // harmless; the name is this call's own
    KeskError closed = CloseDb();
    if (result.IsError()) return result.Push(IDX_HERE);
    if (closed.IsError()) return closed.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::AgeAfilesOfOpenJob(Indexing::AfileTobackupSetGUID* request, const db_params_t& params) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    KeskError err = OpenDb(params, DBMODE_WRITE);
    if (err.IsError() || manager->IsDbLocked(params)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Index is locked");
    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    uint32_t aged = 0;
    std::vector<uint64_t> invalidJobs;
    err = common->AgeAfiles(request, aged, invalidJobs);
    if (err.IsError()) return err.Push(IDX_HERE);

    if (aged != 0) {
        DbCache* cache = nullptr;
        err = manager->GetDbCache(params, cache);
        if (err.IsError()) return err.Push(IDX_HERE);
        (void)cache->UpdateAgedAfilesCount(aged);  // written again just below, with whatever it changed
        err = cache->UpdateDBPropsOnDisk();
        if (err.IsError()) return err.Push(IDX_HERE);
        ReachAgingMoment(AgingMoment::kPropertiesWritten);
    }

    // Every job the index holds no unaged archive file of, not only those of this request: the
    // report of an aging killed before it came to it, or that failed to write it, catches up here.
    std::string indexDir;
    (void)IndexDirManager::Instance()->GetIndexDir(m_jobInfo->GetClientName(), IndexDirManager::kIndexEngineType, indexDir);
    const std::string dbDir = indexDir + "/" + m_jobInfo->GetDbGroup() + "/" + m_jobInfo->GetDbName();
    err = JobStatsFile::SetInvalidJobs(dbDir, invalidJobs);
    if (err.IsError()) {
        // The aging itself stands: only the report's view of the jobs lags.
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Error updating aged jobs in [%s], error: [%s]",
                          dbDir.c_str(), err.GetText().c_str());
    }
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Aged afiles [%u] in Db [%s].", aged,
                      params.dbName.c_str());
    return KeskError();
}

KeskError IdxFSApp::GetAfileNumList(Indexing::AfileTobackupSetGUID* request) {
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    const db_params_t params(request->get(Indexing::AfileTobackupSetGUID::kGroup),
                             request->get(Indexing::AfileTobackupSetGUID::kDbName));
    KeskError result = OpenDb(params, DBMODE_READ);
    CommonView* common = nullptr;
    if (result.IsSuccess()) result = OpenCommonView(common);
    if (result.IsSuccess()) result = common->GetAfileNumList(request);
    KeskError closed = CloseDb();
    if (result.IsError()) return result.Push(IDX_HERE);
    if (closed.IsError()) return closed.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::GetFirstCommitedFullJobStartTime(unsigned int& startTime) {
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    uint32_t time = 0;
    err = common->GetFirstCommitedFullJobStartTime(time);
    if (err.IsSuccess()) startTime = time;
    return err;
}

}  // namespace I2
