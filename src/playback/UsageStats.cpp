/*
 * Reports a job's results to the management server in two separate requests, one for the usage of
 * the backup set and one for the playback statistics. Both go through the process's call helper
 * and are judged by one acceptance test, so a call that went through can still end as error 1001.
 * A further check tells which application types count toward a quota.
 */
#include "playback/UsageStats.h"

#include <ctime>

#include "base/EvDebug.h"
#include "core/AppTypes.h"
#include "core/CoreRecords.h"
#include "dbmanager/DbPropsFile.h"
#include "framework/BackupJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"
#include "playback/CreateJobStatsReport.h"
#include "playback/PlayBackJobTotals.h"

namespace I2 {

namespace {


// The management server accepted the request.
bool IsAccepted(const App::GenericEntityResponse& answer) {
    // The presence test comes first, so an answer without an error code counts as a refusal
    // instead of being taken for code 0.
    return answer.has(App::GenericEntityResponse::kErrorCode) && answer.get(App::GenericEntityResponse::kErrorCode) == 0;
}

// Playback statistics the database properties keep; the count is 0 when they hold none.
int64_t TotalFilesInIndexOf(const Indexing::DbProps& props) {
    const auto stats =
        props.get(Indexing::DbProps::kPlaybackStats);
    return stats.get(Indexing::DbPlaybackStats::kTotalFilesInIndex);
}

// A counter as the management server takes it: widened without sign, so it never goes negative.
int64_t Counter(uint32_t value) { return static_cast<int64_t>(static_cast<uint64_t>(value)); }

// Unsigned sizes above 2^63 do not arise (byte counts of one backup set); they are clamped rather
// than sent as negative numbers.
int64_t Bytes(uint64_t value) { return value > INT64_MAX ? INT64_MAX : static_cast<int64_t>(value); }

}  // namespace

KeskError SendFileSystemUsage(IndexingJobInfo* jobInfo, uint64_t usageBytes) {
    EvDebug logger;
    const char* fn = logger.CallerName(__PRETTY_FUNCTION__);
    // Unlike the statistics, the usage reports a missing job as an error, since the request needs
    // the job's database name.
    if (jobInfo == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No job information for the usage update");

    App::FSBackupSetUsage request;
    request.set(App::FSBackupSetUsage::kKind, 0);
    request.set(App::FSBackupSetUsage::kDatabase, jobInfo->GetDbName());
    // A size above INT64_MAX goes out as INT64_MAX; a plain cast would turn UINT64_MAX into -1.
    request.set(App::FSBackupSetUsage::kBytes, Bytes(usageBytes));

    const std::clock_t started = std::clock();
    App::GenericEntityResponse answer;
    KeskError err = Utils::VelmarCallHelper::Instance(false)->request(request, answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    logger.DebugLvl(5, fn, "Total time to update to file system usage information: [%lf] seconds.",
                    static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC);
    // The call itself has succeeded here; what remains is whether the server took the update.
    if (!IsAccepted(answer)) {
        return FXErrorUtil::ErrorErrNo(
            IDX_HERE, 1001, "Received error response while updating 'file system usage update' information.");
    }
    logger.DebugLvl(5, fn, "File system usage information was successfully updated into Velmar database.");
    return KeskError();
}

KeskError SendPlaybackStats(IndexingJobInfo* jobInfo, uint64_t rootSize) {
    EvDebug logger;
    // The cast gives null both for a null jobInfo and for a job of another kind, so one test
    // covers the two cases that send nothing.
    auto* backupJob = dynamic_cast<BackupJobInfo*>(jobInfo);
    if (backupJob == nullptr) return KeskError();

    Indexing::DbProps props;
    KeskError err = Utils::ReadDbPropsFromDisk(JobStatsDbDirectory(*backupJob), props);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The counters are found by the job's identifier, while the request below names the job by its
    // numeric id.
    const PlayBackDebugInfo counters = PlayBackJobTotals::GetPlayBackDebugInfo(backupJob->GetIdentifier());

    App::IndexPlaybackStats request;
    request.set(App::IndexPlaybackStats::kDatabase, backupJob->GetDbGroup());
    request.set(App::IndexPlaybackStats::kIndexDb, backupJob->GetDbName());
    request.set(App::IndexPlaybackStats::kJob, static_cast<int64_t>(backupJob->GetJobId()));
    request.set(App::IndexPlaybackStats::kRootSize, Bytes(rootSize));
    request.set(App::IndexPlaybackStats::kTotalFilesInIndex, TotalFilesInIndexOf(props));
    // Counter keeps 3000000000 as it is, where a signed 32-bit reading would give -1294967296.
    request.set(App::IndexPlaybackStats::kFilesAdded, Counter(counters.addedFiles));
    request.set(App::IndexPlaybackStats::kFilesDeleted, Counter(counters.deletedFiles));
    request.set(App::IndexPlaybackStats::kFoldersDeleted, Counter(counters.deletedFolders));
    request.set(App::IndexPlaybackStats::kFilesModified, Counter(counters.modifiedFiles));

    App::GenericEntityResponse answer;
    err = Utils::VelmarCallHelper::Instance(false)->request(request, answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!IsAccepted(answer)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "Received error response while adding 'index playback stats' information.");
    }
    logger.DebugLvl(5, logger.CallerName(__PRETTY_FUNCTION__),
                    "Index playback statistics were successfully updated into HistoryDB database.");
    return KeskError();
}

}  // namespace I2

namespace I2 {

// The Windows and Unix tests go through IsIn, on a signed copy of the type, while NAS is a single
// value compared directly.
bool CheckApptypeForQuota(uint64_t appType) {
    const auto type = static_cast<int64_t>(appType);
    return AppTypes::IsIn(type, AppTypes::kWindowsFileSystem) || AppTypes::IsIn(type, AppTypes::kUnixFileSystem) ||
           appType == AppTypes::kNas;
}

}  // namespace I2
