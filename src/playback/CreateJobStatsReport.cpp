#include "playback/CreateJobStatsReport.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/Clock.h"
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/CoreRecords.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "messages/MessageClasses.h"
#include "playback/JobStatsReport.h"

namespace I2 {

namespace {

// Properties without playback statistics read as an empty sub-object, so the count is then 0.
uint64_t TotalFilesInIndex(const Indexing::DbProps& props) {
    const auto stats = props.get(Indexing::DbProps::kPlaybackStats);
    return static_cast<uint64_t>(
        stats.get(Indexing::DbPlaybackStats::kTotalFilesInIndex));
}

// The host a client runs on; a client the platform cannot name leaves the column empty.
std::string ClientHostName(const std::string& clientName) {
    std::string hostName;
    if (Utils::getMyHostName(clientName, false, false, hostName).IsError()) return std::string();
    return hostName;
}

JobStatsRecord BuildRecord(const BackupJobInfo& jobInfo, const PlayBackDebugInfo& counters, uint64_t totalFiles,
                           uint64_t rootSize, uint8_t status) {
    JobStatsRecord record;
    record.SetTotalFilesInIndex(totalFiles);
    record.SetJobId(jobInfo.GetJobId());
    record.SetTotalCommands(counters.commandsPlayed);
    record.SetAddedFiles(counters.addedFiles);
    record.SetDeletedFolders(counters.deletedFolders);
    record.SetDeletedFiles(counters.deletedFiles);
    record.SetSecondsToPlayback(static_cast<double>(jobInfo.GetTime()));
    record.SetStartTime(static_cast<int64_t>(jobInfo.GetStartTime()));
    record.SetEndTime(static_cast<int64_t>(jobInfo.GetEndTime()));
    record.SetModifiedFiles(counters.modifiedFiles);
    record.SetJobType(static_cast<int32_t>(jobInfo.GetBkpType()));
    record.SetHostName(ClientHostName(jobInfo.GetClientName()));
    record.SetStatus(status);
    record.SetRootSize(rootSize);
    record.SetMimeTypeChange(counters.mimeTypeChanges);
    return record;
}

// Opens the database's job-statistics report for appending. A report whose rows cannot be read
// (a damaged file) is kept under a name of its own beside the new report the row then starts, so
// that neither the old rows nor this job's row are lost.
KeskError OpenJobStatsReport(JobStatsReport& report, const std::string& dbDir, EvDebug& logger) {
    constexpr ReportFileHandler::OpenMode_t kAppend = std::ios_base::out | std::ios_base::in | std::ios_base::app;
    KeskError err = report.Open(dbDir, JobStatsReport::kFileName, kAppend);
    if (err.IsSuccess()) return KeskError();
    const std::string path = dbDir + "/" + JobStatsReport::kFileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return err.Push(IDX_HERE);  // not a damaged report
    const std::string kept = path + ".damaged." + std::to_string(Utils::Clock::Now());
    KeskError moved = ReportFileHandler::Move(path, kept);
    if (moved.IsError()) return err.Push(IDX_HERE);
    logger.DebugLvl(-1, logger.CallerName(__PRETTY_FUNCTION__),
                    "Job statistics report [%s] cannot be read (%s): kept as [%s], a new report is started",
                    path.c_str(), err.GetText().c_str(), kept.c_str());
    err = report.Open(dbDir, JobStatsReport::kFileName, kAppend);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

std::string JobStatsDbDirectory(const IndexingJobInfo& jobInfo) {
    std::string indexDir;
    // Ignored on purpose: an index directory that cannot be had leaves the path empty or wrong,
    // and the properties read from it then fails.
    (void)IndexDirManager::Instance()->GetIndexDir(jobInfo.GetClientName(), IndexDirManager::kIndexEngineType,
                                                   indexDir);
    return indexDir + "/" + jobInfo.GetDbGroup() + "/" + jobInfo.GetDbName();
}

KeskError CreateJobStatsReport(IndexingJobInfo* jobInfo, const PlayBackDebugInfo& counters, DbCache* dbCache,
                               uint64_t rootSize, uint8_t status) {
    EvDebug logger;
    auto* backupJob = dynamic_cast<BackupJobInfo*>(jobInfo);
    if (backupJob == nullptr || dbCache == nullptr) {
        logger.Debug(logger.CallerName(__PRETTY_FUNCTION__), "No backup job or database cache for the job stats report");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }

    const std::string dbDir = JobStatsDbDirectory(*backupJob);
    Indexing::DbProps props;
    KeskError err = Utils::ReadDbPropsFromDisk(dbDir, props);
    if (err.IsError()) return err.Push(IDX_HERE);

    RecursiveMutexLock jobEndLock(dbCache->GetJobEndProcessingLock());
    JobStatsReport report;
    err = OpenJobStatsReport(report, dbDir, logger);
    if (err.IsError()) return err.Push(IDX_HERE);

    JobStatsRecord record = BuildRecord(*backupJob, counters, TotalFilesInIndex(props), rootSize, status);
    return report.AddJobStats(record);
}

}  // namespace I2
