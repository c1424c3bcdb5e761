#include "playback/CreateJobStatsReport.h"

#include <mutex>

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

// DbProps field 46 (playbackStats), DbPlaybackStats field 1 (totalFilesInIndex).
constexpr uint32_t kPlaybackStatsNumber = 46;
constexpr uint32_t kTotalFilesInIndexNumber = 1;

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

}  // namespace

std::string JobStatsDbDirectory(const IndexingJobInfo& jobInfo) {
    std::string indexDir;
    // Ignored on purpose: an index directory that cannot be had leaves the path empty or wrong,
    // and the properties read from it then fails.
    (void)IndexDirManager::Instance()->GetIndexDir(jobInfo.GetClientName(), 1, indexDir);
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

    std::lock_guard<std::recursive_mutex> jobEndLock(dbCache->GetJobEndProcessingLock());
    JobStatsReport report;
    err = report.Open(dbDir, JobStatsReport::kFileName, std::ios_base::out | std::ios_base::in | std::ios_base::app);
    if (err.IsError()) return err.Push(IDX_HERE);

    JobStatsRecord record = BuildRecord(*backupJob, counters, TotalFilesInIndex(props), rootSize, status);
    return report.AddJobStats(record);
}

}  // namespace I2
