// The job-level commit of a backup job, once only whichever worker gets there first, and the
// processing of a job's job-commit file: its flags go into the job information, and the job is
// committed at once when its logs are all played (otherwise the playback of its last log does it).
#include <memory>

#include <sys/stat.h>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "base/InputLimits.h"
#include "base/KeskFile.h"
#include "core/CoreRecords.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/PendingJobWork.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/JobImages.h"
#include "playback/PlayBackJobTotals.h"
#include "playback/PlayedJobCommit.h"
#include "playback/StreamValues.h"

namespace I2 {

namespace {

constexpr uint32_t kJobCommit = Indexing::JobCommit::kClassHash;
constexpr int64_t kSkipJobEndProcessing = 0x1;

EvDebug& CommitLog() {
    thread_local EvDebug log;
    return log;
}

// Copies the flags of the job-commit message and of the stream into the job information. The
// commit information is marked received last, and all of it under the job's critical section,
// which the all-logs-played test takes too: a last log finishing on another lane either finds
// the commit information missing (and leaves the commit to this file) or finds every flag set.
void ApplyJobCommitFlags(BackupJobInfo& job, Indexing::JobCommit::CRef jobCommit, const Indexing::StreamInfo& stream) {
    MutexLock lock(job.GetCriticalSection());
    const bool synthFullCataloged = jobCommit.get(Indexing::JobCommit::kSynthFullCataloged) != 0;
    const bool delayedCatalog = jobCommit.get(Indexing::JobCommit::kDelayedCatalog) != 0;
    job.SetSkipJobEndProcessing((stream.get(Indexing::StreamInfo::kStreamOptions) & kSkipJobEndProcessing) != 0);
    job.setSynthFullCatalogedFlag(synthFullCataloged);
    // A cataloged synthetic full is cataloged later, like a delayed catalog.
    job.setContainsDelayedCatalogFlag(delayedCatalog || synthFullCataloged);
    job.SetLargeFileBackup(jobCommit.get(Indexing::JobCommit::kLargeFileBackup) != 0);
    job.SetSkipLargeFileTrueUp(jobCommit.get(Indexing::JobCommit::kSkipLargeFileTrueUp) != 0);
    // Both only switch on: an absent or zero field keeps what the job had.
    if (stream.has(Indexing::StreamInfo::kSoftCommit) && stream.get(Indexing::StreamInfo::kSoftCommit) != 0) job.SetDoSoftCommit(true);
    if (stream.get(Indexing::StreamInfo::kSpoolCopySnap) != 0) job.SetSpoolCopySnap(true);
    job.UpdateJobCommitInfoLocked(jobCommit.message());
}

// The index's store of app's open database; null for an application without one.
std::shared_ptr<IndexStore> StoreOf(IdxCTreeApp& app, KeskError& err) {
    auto* fsApp = dynamic_cast<IdxFSApp*>(&app);
    if (fsApp == nullptr) return nullptr;
    CommonView* common = nullptr;
    err = fsApp->OpenCommonView(common);
    if (err.IsError()) return nullptr;
    return common->GetStoreShared();
}

// Keeps the job-commit message in the index until the job commits: a restart before the commit
// finds it there even when the file is not sent again. While a log of the job plays, that log's
// unit keeps it (CommitInfoHandover); its commit is then synced here, as a unit of this file's own
// would be, since a log's commit is not.
KeskError KeepJobCommitInfo(IdxCTreeApp& app, BackupJobInfo& job, const std::string& identifier,
                            const KeskMessageBase& jobCommit) {
    KeskError err;
    std::shared_ptr<IndexStore> store = StoreOf(app, err);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!store) return KeskError();
    std::string bytes;
    (void)jobCommit.SerializeBinary(bytes);  // always 0
    CommitInfoHandover& handover = job.GetCommitInfoHandover();
    if (handover.Offer(bytes) && handover.Await()) {
        err = store->SyncCommitted();
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    IndexTransaction unit(store);
    err = unit.Begin();
    if (err.IsSuccess()) err = PendingJobWork::SetCommitInfo(*store, identifier, bytes);
    if (err.IsSuccess()) err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Reads the job-commit message from the open file: 1001 for anything but one job-commit message.
KeskError ReadJobCommit(KeskFile& file, const std::string& path, KeskMessageBase& jobCommit) {
    KeskMessageBase read(kJobCommit);
    KeskError detail;
    if (read.readXmlFromFile(&file, &detail, InputLimits::kMaxJobCommitFileBytes) != 0 || read.getTagID() != kJobCommit) {
        CommitLog().DebugLvl(0, CommitLog().CallerName(__PRETTY_FUNCTION__), "Invalid job commit file [%s]: %s",
                             path.c_str(), detail.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid job commit file [%s]", path.c_str());
    }
    jobCommit = std::move(read);
    return KeskError();
}

// The logs of the job's streams that the index records as played, in order from each stream's
// first, marked played in the job's bookkeeping. A job this process has played nothing of (its
// logs were played by an earlier run of the index server, and its job-commit file comes to this
// one) starts with empty bookkeeping, and would wait for logs that are never sent again.
KeskError LearnPlayedLogs(IdxCTreeApp& app, BackupJobInfo& job) {
    KeskError err;
    std::shared_ptr<IndexStore> store = StoreOf(app, err);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!store) return KeskError();
    for (const BackupJobInfo::StreamLogs& stream : job.GetStreamLogs()) {
        for (uint32_t number = stream.lastPlayed + 1; number != 0 && number <= stream.lastLog; ++number) {
            const std::string baseName = Utils::makeLogfileName(number);
            bool played = false;
            err = store->IsLogPlayed(ActionLogPlaybackDriver::PlayedLogKey(job.GetIdentifier(), stream.streamId,
                                                                           stream.viewName, stream.componentName,
                                                                           baseName),
                                     played);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (!played) break;
            err = job.UpdateLastPlayedLog(stream.streamId, stream.viewName, stream.componentName, baseName, 0);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

// Whether the index holds the image of the job as committed.
KeskError IsCommittedInIndex(IdxCTreeApp& app, uint64_t jobId, uint32_t orbinNumber, bool& committed) {
    committed = false;
    auto* fsApp = dynamic_cast<IdxFSApp*>(&app);
    if (fsApp == nullptr) return KeskError();
    CommonView* common = nullptr;
    KeskError err = fsApp->OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    uint32_t state = 0;
    err = JobImages(*common).IsJobCommitted(jobId, orbinNumber, committed, state);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Steps 3 to 10 of a job-commit file on the open database; committed is set by the job's commit.
KeskError CommitFromFile(IdxCTreeApp& app, Indexing::StreamInfo* stream, const std::string& path,
                         const StreamValues& values, bool& committed) {
    const char* fn = CommitLog().CallerName(__PRETTY_FUNCTION__);
    KeskFile file;
    KeskError err = file.OpenInput(path, InputLimits::kMaxJobCommitFileBytes);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string identifier = BackupJobIdentifier(values);
    bool created = false;
    AccessJobInfo hold = IdxCTreeDbManager::Instance()->HoldJobInfo(kJobTypePlayback, identifier, values.dbGroup,
                                                                    values.dbName, created, values.jobId);
    auto* job = dynamic_cast<BackupJobInfo*>(hold.get());
    if (job == nullptr || job->GetError().IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Error in Jobinfo for [%s]", identifier.c_str());
    }

    KeskMessageBase jobCommit;
    err = ReadJobCommit(file, path, jobCommit);
    if (err.IsError()) return err.Push(IDX_HERE);
    const auto commitInfo = Indexing::JobCommit::CRef(jobCommit);  // class checked by ReadJobCommit
    // A job-commit file of another job would commit this one with that job's last logs.
    if (commitInfo.has(Indexing::JobCommit::kJob) &&
        static_cast<uint64_t>(commitInfo.get(Indexing::JobCommit::kJob)) != values.jobId) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Job commit file [%s] is of job [%llu], not of job [%llu] of its request",
                                      path.c_str(), static_cast<unsigned long long>(commitInfo.get(Indexing::JobCommit::kJob)),
                                      static_cast<unsigned long long>(values.jobId));
        CommitLog().DebugLvl(-1, fn, "%s", err.GetText().c_str());
        return err;
    }
    // A job no log of which came to this process (its first stamps its start): its logs may have
    // been played by an earlier run of the index server, and its job is then committed from this
    // file alone.
    const bool noLogCameHere = job->GetStartTime() == 0;
    // Kept first: a failure leaves the job as it was, and the file is processed again.
    err = KeepJobCommitInfo(app, *job, identifier, jobCommit);
    if (err.IsError()) return err.Push(IDX_HERE);
    ApplyJobCommitFlags(*job, commitInfo, *stream);
    if (noLogCameHere) {
        // A job-commit file sent again after its job committed finds nothing left to do.
        bool alreadyCommitted = false;
        err = IsCommittedInIndex(app, values.jobId, static_cast<uint32_t>(stream->get(Indexing::StreamInfo::kOrbinNo)),
                                 alreadyCommitted);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (alreadyCommitted) {
            CommitLog().DebugLvl(0, fn, "Job [%llu] is committed already: its job commit file [%s] changes nothing",
                                 static_cast<unsigned long long>(values.jobId), path.c_str());
            return KeskError();
        }
        err = LearnPlayedLogs(app, *job);
        if (err.IsError()) return err.Push(IDX_HERE);
        // What the job is comes from the request's stream, as it would from its logs'.
        if (job->AreAllLogsPlayed()) job->SetPropertiesFromStreamInfo(*stream);
    }

    if (!job->AreAllLogsPlayed()) {
        CommitLog().DebugLvl(0, fn, "Playback is not finished yet, last log file playback will process job commit");
        return KeskError();
    }
    app.SetJobInfoObject(job);
    err = CommitPlayedJob(app, identifier, stream, committed);
    // The application must not keep the job once this hold ends: the registry may free it then.
    app.SetJobInfoObject(nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// A log of the job numbered after the last that its job-commit information names for one of its
// streams means that the information named too few logs (one wrong digit does it). Such a log was
// either played before the job-commit file came, or lies just after the last played log: committing
// would close the job's image to it and every one after it. Both give 22, so the job ends failed
// whichever of its logs and its job-commit file came first; success otherwise.
KeskError CheckNoLogFollowsTheLastNamed(const BackupJobInfo& job) {
    for (const BackupJobInfo::StreamLogs& stream : job.GetStreamLogs()) {
        if (stream.lastLog != 0 && stream.lastPlayed > stream.lastLog) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                           "Log [%u] of stream [%s] of job [%llu] was played, though its job-commit "
                                           "information names log [%u] as the stream's last: the job cannot be committed",
                                           stream.lastPlayed, stream.streamId.c_str(),
                                           static_cast<unsigned long long>(job.GetJobId()), stream.lastLog);
        }
        if (stream.directory.empty() || stream.lastPlayed == 0 || stream.lastPlayed == UINT32_MAX) continue;
        const std::string next = stream.directory + Utils::makeLogfileName(stream.lastPlayed + 1);
        struct stat info {};
        if (KeskFile::Stat(next, info).IsError() || !S_ISREG(info.st_mode)) continue;
        ActionLogReader reader;
        if (reader.Open(next).IsError()) continue;  // no readable log: it says nothing of this job
        const StreamValues values = ReadStreamValues(Indexing::StreamInfo::CRef(reader.GetStreamInfo()));
        if (values.jobId != job.GetJobId() || values.streamId != stream.streamId ||
            values.viewName != stream.viewName || values.componentName != stream.componentName) {
            continue;
        }
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                       "Log [%s] of job [%llu] follows log [%u] of stream [%s], the last its job-commit "
                                       "information names: the job cannot be committed",
                                       next.c_str(), static_cast<unsigned long long>(job.GetJobId()), stream.lastPlayed,
                                       stream.streamId.c_str());
    }
    return KeskError();
}

// The database app has open; none for an application without a file-system index.
db_params_t DbParamsOf(IdxCTreeApp& app) {
    auto* fsApp = dynamic_cast<IdxFSApp*>(&app);
    return fsApp != nullptr ? fsApp->getDBParams() : db_params_t();
}

}  // namespace

bool IndexWasReplaced(IdxCTreeApp& app) {
    KeskError err;
    std::shared_ptr<IndexStore> store = StoreOf(app, err);
    return err.IsSuccess() && store && store->WasReplaced();
}

KeskError ReopenReplacedIndex(IdxCTreeApp& app, const db_params_t& params) {
    (void)app.CloseDb();  // the old file's views go whatever a close says
    DbCache* cache = nullptr;
    if (IdxCTreeDbManager::Instance()->GetDbCache(params, cache).IsSuccess()) cache->ForgetLearntRows();
    KeskError err = app.OpenDb(params, DBMODE_WRITE);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CommitPlayedJob(IdxCTreeApp& app, const std::string& jobIdentifier, Indexing::StreamInfo* stream,
                          bool& committed) {
    if (stream == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    auto* job = dynamic_cast<BackupJobInfo*>(app.GetJobInfoObject());
    if (job == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup job information to commit");
    KeskError err = CheckNoLogFollowsTheLastNamed(*job);
    if (err.IsError()) {
        CommitLog().DebugLvl(-1, CommitLog().CallerName(__PRETTY_FUNCTION__), "%s", err.GetText().c_str());
        job->SetError(err);
        return err.Push(IDX_HERE);
    }
    // Only the first worker to get here ends the job; the others have nothing to do.
    if (job->CheckAndSetJobEndProcessingInProgress()) return KeskError();

    err = app.CommitJob();
    // A commit refused because a compaction replaced the file runs again in the new one: the job's
    // logs are there, and only its end is missing.
    const db_params_t params = DbParamsOf(app);
    for (int replays = 0; err.IsError() && replays < kMostReplaysOfReplacedIndex && IndexWasReplaced(app); ++replays) {
        err = ReopenReplacedIndex(app, params);
        if (err.IsSuccess()) err = app.CommitJob();
    }
    if (err.IsError()) {
        job->SetError(err);
        return err.Push(IDX_HERE);
    }

    const PlayBackDebugInfo counters = PlayBackJobTotals::GetPlayBackDebugInfo(jobIdentifier);
    CommitLog().DebugLvl(-1, CommitLog().CallerName(__PRETTY_FUNCTION__),
                         "Finished playback, Took [%f] seconds to playback [%d] commands. Summary: AddItem Commands: "
                         "[%d], Deleted Files:[%d], Deleted Folders:[%d] and Invalid Delete Commands:[%d]",
                         static_cast<double>(job->GetTime()), static_cast<int>(counters.commandsPlayed),
                         static_cast<int>(counters.addItemCommands), static_cast<int>(counters.deletedFiles),
                         static_cast<int>(counters.deletedFolders), static_cast<int>(counters.invalidDeleteCommands));
    job->ResetTimer();

    const StreamValues values = ReadStreamValues(*stream);
    err = IdxCTreeDbManager::Instance()->NotifyJobEnd(values.clientName, values.dbGroup, values.dbName, values.jobId,
                                                      values.backupType, false);
    if (err.IsError()) {
        job->SetError(err);
        return err.Push(IDX_HERE);
    }
    // The job has ended: its registry entry and its counters go; holders keep the object alive.
    (void)IdxCTreeDbManager::Instance()->ReleaseJobInfo(jobIdentifier, true, false);
    PlayBackJobTotals::Forget(jobIdentifier);
    committed = true;
    return KeskError();
}

KeskError RestoreJobCommitInfo(IdxCTreeApp& app, BackupJobInfo& job, const Indexing::StreamInfo& stream) {
    if (job.IsJobCommitInfoReceived()) return KeskError();
    KeskError err;
    std::shared_ptr<IndexStore> store = StoreOf(app, err);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!store) return KeskError();
    std::string bytes;
    bool found = false;
    err = PendingJobWork::ReadCommitInfo(*store, job.GetIdentifier(), bytes, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found) return KeskError();
    KeskMessageBase jobCommit(kJobCommit);
    KeskError unreadable;
    if (jobCommit.UnserializeBinary(bytes.data(), bytes.size(), &unreadable) != 0) {
        // Written by this process from a file it had read: only a damaged index gets here. The job
        // waits for its job-commit file, as if nothing had been kept.
        CommitLog().DebugLvl(-1, CommitLog().CallerName(__PRETTY_FUNCTION__),
                             "Kept job commit information of [%s] is unreadable: %s", job.GetIdentifier().c_str(),
                             unreadable.GetText().c_str());
        return KeskError();
    }
    CommitLog().DebugLvl(1, CommitLog().CallerName(__PRETTY_FUNCTION__),
                         "Job commit information of [%s] found in the index", job.GetIdentifier().c_str());
    ApplyJobCommitFlags(job, Indexing::JobCommit::CRef(jobCommit), stream);
    return KeskError();
}

KeskError ProcessJobCommitFile(IdxCTreeApp& app, Indexing::StreamInfo* stream, const std::string& path) {
    if (stream == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const char* fn = CommitLog().CallerName(__PRETTY_FUNCTION__);
    const StreamValues values = ReadStreamValues(*stream);
    CommitLog().DebugLvl(5, fn, "Processing jobcommit file at [%s] for DB [%s]", path.c_str(), values.dbName.c_str());
    const db_params_t params(values.dbGroup, values.dbName);
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    if (IsNewIndexDbName(values.dbName) && manager->CheckDbExists(params).IsError()) {
        CommitLog().DebugLvl(5, fn, "Skipping jobcommit for DB [%s] as Db doesn't exists", values.dbName.c_str());
        return KeskError();
    }

    bool committed = false;
    KeskError err = app.OpenDb(params, DBMODE_WRITE);
    if (err.IsSuccess()) err = CommitFromFile(app, stream, path, values, committed);
    // Nothing of the file's steps was kept when a compaction replaced the index under them: they
    // run again in the new file, instead of the job ending failed.
    for (int replays = 0; err.IsError() && !committed && replays < kMostReplaysOfReplacedIndex && IndexWasReplaced(app);
         ++replays) {
        err = ReopenReplacedIndex(app, params);
        if (err.IsSuccess()) err = CommitFromFile(app, stream, path, values, committed);
    }

    (void)app.CloseDb();  // the commit is on disk already; a close failure changes nothing of it
    if (err.IsError()) {
        // The manager only records the notices; their results change nothing here.
        (void)manager->NotifyJobEnd(values.clientName, values.dbGroup, values.dbName, values.jobId, values.backupType,
                                    true);
        return err.Push(IDX_HERE);
    }
    if (committed) {
        (void)manager->NotifyJobCommitted(values.dbGroup, values.dbName, values.jobId, values.backupType);
    }
    return KeskError();
}

}  // namespace I2
