#include "playback/ActionLogPlaybackDriver.h"

#include <atomic>
#include <memory>

#include <sys/stat.h>

#include "base/CStopWatch.h"
#include "base/Clock.h"
#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "base/KeskFile.h"
#include "core/CoreRecords.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/PlayBackMsgParam.h"
#include "core/ViewAskedFor.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogReader.h"
#include "framework/BackupJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/IndexStore.h"
#include "indexdb/PendingJobWork.h"
#include "playback/PlayBackJobTotals.h"
#include "playback/PlayedJobCommit.h"

namespace I2 {

namespace {

// The time of the last progress report, shared by every run of the process; 0 until first used.
std::atomic<uint32_t> g_lastProgressReport{0};

uint32_t NowSeconds() { return static_cast<uint32_t>(Utils::Clock::Now()); }

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

EvDebug& DriverLog() {
    thread_local EvDebug log;
    return log;
}

}  // namespace

ActionLogPlaybackDriver::ActionLogPlaybackDriver(IdxCTreeApp& app)
    : m_app(app), m_reader(std::make_unique<ActionLogReader>()) {
    // The reader's thread prepares each command while the ones before it play.
    m_reader->SetCommandPreparation([&app](const KeskMessageBase& streamInfo, KeskMessageBase& command,
                                           PreparedCommand& prepared) {
        app.PrepareCommand(streamInfo, command, prepared);
    });
}

ActionLogPlaybackDriver::~ActionLogPlaybackDriver() = default;

std::string ActionLogPlaybackDriver::PlayedLogKey(const std::string& jobIdentifier, const std::string& streamId,
                                                  const std::string& viewName, const std::string& componentName,
                                                  const std::string& baseName) {
    return jobIdentifier + "|" + streamId + "|" + viewName + "|" + componentName + "|" + baseName;
}

KeskError ActionLogPlaybackDriver::PlayActionLog(const std::string& path, TP_SerialID serial, uint32_t& handled,
                                                 Indexing::StreamInfo* stream) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    if (manager->IsShutDownInitiated()) return KeskError();
    if (stream == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    m_requestStream = stream;
    m_serial = serial;
    const StreamValues request = ReadStreamValues(*stream);
    // A database the index named itself and that is gone (deleted or split away) has nothing to
    // take the log: it is done with, and counted off like any played log.
    if (IsNewIndexDbName(request.dbName) &&
        manager->CheckDbExists(db_params_t(request.dbGroup, request.dbName)).IsError()) {
        manager->AtomicDecrLogsToPlay(request.dbName);
        return KeskError();
    }
    m_dbGroup = request.dbGroup;
    m_dbName = request.dbName;
    m_logList.assign(1, path);
    m_entryCounted.assign(1, true);
    m_entryOrigin.assign(1, EntryOrigin{std::make_shared<const Indexing::StreamInfo>(*stream), {}, false});

    const db_params_t params(m_dbGroup, m_dbName);
    KeskError err = m_app.OpenDb(params, DBMODE_WRITE);
    if (err.IsSuccess()) err = manager->GetDbCache(params, m_dbCache);
    if (err.IsSuccess()) {
        uint32_t unset = 0;
        (void)g_lastProgressReport.compare_exchange_strong(unset, NowSeconds());
    }

    unsigned position = 0;
    int replays = 0;
    while (err.IsSuccess() && position < m_logList.size()) {
        bool revisit = false;
        m_indexReplaced = false;
        err = PlayListEntry(position, handled, revisit);
        if (err.IsError() && m_indexReplaced && replays < kMostReplaysOfReplacedIndex) {
            // Nothing of the log was kept: it is played again, in the file now at the index's path.
            ++replays;
            err = ReopenReplacedIndex(m_app, params);
            continue;
        }
        if (err.IsSuccess() && !revisit) ++position;
    }
    if (err.IsSuccess()) ReportProgress(true);

    // Common end, whatever the result.
    (void)m_app.CloseDb();  // a close failure changes nothing for the logs already committed
    if (err.IsError()) FailRun(path, position, err);
    for (const JobValues& job : m_committedJobs) {
        // Failure here does not undo the commit; the manager only records the notice.
        (void)manager->NotifyJobCommitted(job.dbGroup, job.dbName, job.jobId, job.backupType);
    }
    LetGoOfJob();
    return err;
}

KeskError ActionLogPlaybackDriver::PlayListEntry(unsigned& position, uint32_t& handled, bool& revisit) {
    const char* fn = DriverLog().CallerName(__PRETTY_FUNCTION__);
    CStopWatch watch;
    watch.start();
    const std::string path = m_logList[position];
    DriverLog().DebugLvl(4, fn, "Starting playback of log at [%s]", path.c_str());

    ActionLogReader& reader = *m_reader;
    KeskError err = reader.Open(path);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The first batches are decoded while the log is checked and its transaction begins, instead of
    // the play waiting for the first one. A log not played after all stops the reading at the next
    // open or at the driver's end.
    reader.ReadAhead();
    const std::string baseName = BaseNameOf(path);
    Indexing::StreamInfo fileStream(reader.GetStreamInfo());
    err = CheckLogAgainstRequest(position, path, fileStream);
    if (err.IsError()) return err.Push(IDX_HERE);
    CompleteFileStream(fileStream);
    const StreamValues values = ReadStreamValues(fileStream);
    err = CheckInsertedLog(position, path, values);
    if (err.IsError()) return err.Push(IDX_HERE);

    err = SwitchJob(fileStream, values);
    if (err.IsError()) return err.Push(IDX_HERE);
    const KeskError jobError = m_jobInfo->GetError();
    if (jobError.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Error found in job [%lu] [%s]",
                                       static_cast<unsigned long>(values.jobId), jobError.GetText().c_str());
    }
    m_app.SetJobInfoObject(m_jobInfo);

    const int due = m_jobInfo->ShouldPlayLogFile(values.streamId, values.viewName, values.componentName, baseName);
    if (due >= 2) {
        if (m_entryOrigin[position].insertedBefore || !m_entryOrigin[position].neededBy.empty()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                           "Log [%s] still misses [%d] earlier logs of its stream after they were "
                                           "looked for; its logs cannot be ordered",
                                           path.c_str(), due - 1);
        }
        err = populateMissingLogFiles(static_cast<uint32_t>(due - 1), position, m_logList);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The inserted logs were never queued: they are not counted in the database's logs to play.
        m_entryCounted.insert(m_entryCounted.begin() + position, static_cast<size_t>(due - 1), false);
        m_entryOrigin[position].insertedBefore = true;
        m_entryOrigin.insert(m_entryOrigin.begin() + position, static_cast<size_t>(due - 1),
                             EntryOrigin{nullptr, JobStreamKey(values), false});
        revisit = true;
        return KeskError();
    }

    ++handled;
    if (due <= 0) {
        DriverLog().DebugLvl(1, fn, "Log file already played back [%s] so skipping it.", path.c_str());
    } else {
        err = PlayDueLog(fileStream, reader, values, baseName, watch);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The played record in the store is what counts; the job's bookkeeping follows it.
        (void)m_jobInfo->UpdateLastPlayedLog(values.streamId, values.viewName, values.componentName, baseName, 0);
        // Where the stream's later logs would be, for the check before the job is committed.
        m_jobInfo->SetStreamLogDirectory(values.streamId, values.viewName, values.componentName,
                                         path.substr(0, path.size() - baseName.size()));
        // A job-commit file processed before a restart is not sent again: the index kept it.
        err = RestoreJobCommitInfo(m_app, *m_jobInfo, fileStream);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (m_jobInfo->AreAllLogsPlayed()) {
            bool committed = false;
            err = CommitPlayedJob(m_app, m_jobIdentifier, &fileStream, committed);
            if (committed) {
                m_committedJobs.push_back(
                    {values.jobId, values.backupType, values.dbGroup, values.dbName, values.clientName});
            }
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        m_seenViewComponents.insert(values.viewName + ":" + values.componentName);
    }

    if (m_entryCounted[position]) {
        IdxCTreeDbManager::Instance()->AtomicDecrLogsToPlay(m_dbName);
        m_entryCounted[position] = false;
    }
    PullQueuedLogs(position);
    return KeskError();
}

std::string ActionLogPlaybackDriver::JobStreamKey(const StreamValues& values) {
    return BackupJobIdentifier(values) + "|" + Utils::MangleStreamId(values.streamId, values.viewName, values.componentName);
}

KeskError ActionLogPlaybackDriver::CheckLogAgainstRequest(unsigned position, const std::string& path,
                                                          const Indexing::StreamInfo& fileStream) {
    const std::shared_ptr<const Indexing::StreamInfo>& request = m_entryOrigin[position].request;
    const StreamValues log = ReadStreamValues(fileStream);
    const int64_t appType = Indexing::StreamInfo::CRef(fileStream).get(Indexing::StreamInfo::kAppType);
    KeskError refusal;
    if (!IsAppTypeInRange(appType)) {
        refusal = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Log [%s] names application type [%lld], which is out of range",
                                          path.c_str(), static_cast<long long>(appType));
    } else if ((!log.dbName.empty() && log.dbName != m_dbName) || (!log.dbGroup.empty() && log.dbGroup != m_dbGroup)) {
        refusal = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Log [%s] belongs to database [%s:%s], not to database [%s:%s]",
                                          path.c_str(), log.dbGroup.c_str(), log.dbName.c_str(), m_dbGroup.c_str(),
                                          m_dbName.c_str());
    } else if (request != nullptr && Indexing::StreamInfo::CRef(*request).has(Indexing::StreamInfo::kJob) && ReadStreamValues(*request).jobId != log.jobId) {
        refusal = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Log [%s] belongs to job [%llu], not to job [%llu] of its request",
                                          path.c_str(), static_cast<unsigned long long>(log.jobId),
                                          static_cast<unsigned long long>(ReadStreamValues(*request).jobId));
    }
    if (refusal.IsSuccess()) return KeskError();
    // The job whose request brought the log fails: the log it was to play is not its own.
    if (request != nullptr) {
        KeskError err = SwitchJob(*request, ReadStreamValues(*request));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return refusal;
}

KeskError ActionLogPlaybackDriver::CheckInsertedLog(unsigned position, const std::string& path,
                                                    const StreamValues& values) const {
    const std::string& neededBy = m_entryOrigin[position].neededBy;
    const std::string own = JobStreamKey(values);
    if (neededBy.empty() || neededBy == own) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Log [%s] is of [%s], not the missing earlier log of [%s]",
                                   path.c_str(), own.c_str(), neededBy.c_str());
}

void ActionLogPlaybackDriver::CompleteFileStream(Indexing::StreamInfo& fileStream) const {
    const StreamValues request = ReadStreamValues(*m_requestStream);
    fileStream.set(Indexing::StreamInfo::kGroup, request.dbGroup);
    fileStream.set(Indexing::StreamInfo::kClientName, request.clientName);
    auto dbInfo = fileStream.edit(Indexing::StreamInfo::kDatabaseInfo);
    dbInfo.set(IdxMetadata::IdxDbInfo::kDb, request.dbName);
    if (m_requestStream->has(Indexing::StreamInfo::kSubclientGuid)) {
        fileStream.set(Indexing::StreamInfo::kSubclientGuid, m_requestStream->get(Indexing::StreamInfo::kSubclientGuid));
    }
}

KeskError ActionLogPlaybackDriver::SwitchJob(const Indexing::StreamInfo& fileStream, const StreamValues& values) {
    const std::string identifier = BackupJobIdentifier(values);
    if (identifier == m_jobIdentifier && m_jobInfo != nullptr) return KeskError();
    LetGoOfJob();

    bool created = false;
    AccessJobInfo hold = IdxCTreeDbManager::Instance()->HoldJobInfo(kJobTypePlayback, identifier, values.dbGroup,
                                                                    values.dbName, created, values.jobId);
    auto* job = dynamic_cast<BackupJobInfo*>(hold.get());
    if (job == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Cannot create jobInfo object [%llu]",
                                       static_cast<unsigned long long>(values.jobId));
    }
    job->SetPropertiesFromStreamInfo(fileStream);
    if (created) {
        DriverLog().DebugLvl(-1, DriverLog().CallerName(__PRETTY_FUNCTION__), "Begin playback of job [%lld] Db [%s]",
                             static_cast<long long>(values.jobId), values.dbName.c_str());
    }
    m_jobHold = std::move(hold);
    m_jobInfo = job;
    m_jobIdentifier = identifier;
    m_currentJob = {values.jobId, values.backupType, values.dbGroup, values.dbName, values.clientName};
    return KeskError();
}

KeskError ActionLogPlaybackDriver::PlayDueLog(Indexing::StreamInfo& fileStream, ActionLogReader& reader,
                                              const StreamValues& values, const std::string& baseName,
                                              CStopWatch& watch) {
    const char* fn = DriverLog().CallerName(__PRETTY_FUNCTION__);
    // Shared, so that a failure that closes the application's database cannot free it under the unit.
    std::shared_ptr<IndexStore> store;
    KeskError err = m_app.OpenIndexStore(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string key = PlayedLogKey(m_jobIdentifier, values.streamId, values.viewName, values.componentName,
                                         baseName);
    // The log's changes, across every view it touches (and the views it creates), and its played
    // record are one unit: any failure below leaves none of them. Its commit is not synced: a log
    // stays where it is until its job commits (nothing here removes one), and the job's commit
    // syncs, and with it every log's commit before it. A crash of the machine that undoes a log's
    // commit undoes its played record with it, so the log is played again.
    IndexTransaction unit(store);
    err = unit.Begin(CommitDurability::kReplayable);
    if (err.IsError()) {
        m_indexReplaced = store->WasReplaced();
        return err.Push(IDX_HERE);
    }
    bool played = false;
    err = store->IsLogPlayed(key, played);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (played) {
        // Played and committed before (by a run that ended before its bookkeeping, e.g. a crash).
        DriverLog().DebugLvl(1, fn, "Log file already played back [%s] so skipping it.", baseName.c_str());
        return KeskError();
    }

    // The job-commit information, when its file comes while this log plays, is kept by this unit,
    // on the connection the job's logs are played through (CommitInfoHandover).
    CommitInfoHandover& handover = m_jobInfo->GetCommitInfoHandover();
    handover.LogStarts();
    struct EndOfLog {
        CommitInfoHandover& handover;
        bool took = false;
        bool committed = false;
        ~EndOfLog() { handover.LogEnds(took, committed); }
    } endOfLog{handover};

    PlayBackDebugInfo counters;
    // The log plays into its component by name: made anew here when its first log's unit never
    // committed.
    const ViewAskedFor asked(Utils::MangleViewComponentId(values.viewName, values.componentName));
    err = m_app.PlayActionLog(fileStream, reader, counters);
    PlayBackJobTotals::UpdatePlayBackDebugInfo(m_jobIdentifier, counters);
    std::string commitInfo;
    if (err.IsSuccess() && handover.Take(commitInfo)) {
        endOfLog.took = true;
        err = PendingJobWork::SetCommitInfo(*store, m_jobIdentifier, commitInfo);
    }
    if (err.IsSuccess()) err = m_app.MarkLogPlayed(*store, key);
    if (err.IsSuccess()) err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    endOfLog.committed = true;

    watch.stop();
    m_commandsSinceReport += counters.commandsPlayed + counters.deletedFiles;
    DriverLog().DebugLvl(4, fn,
                         "Took [%f] secs to playback [%d] commands. Summary: Deleted Files:[%d], Deleted Folders:[%d] "
                         "and Invalid Delete Commands:[%d]",
                         static_cast<double>(static_cast<float>(watch.seconds())),
                         static_cast<int>(counters.commandsPlayed), static_cast<int>(counters.deletedFiles),
                         static_cast<int>(counters.deletedFolders), static_cast<int>(counters.invalidDeleteCommands));
    ReportProgress(false);
    return KeskError();
}

void ActionLogPlaybackDriver::PullQueuedLogs(unsigned position) {
    if (m_serial == 0 || m_seenViewComponents.size() > kMaxViewComponentPairsForPulling) return;
    KeskThreadPool* pool = IdxCTreeDbManager::Instance()->GetDbPool();
    const uint64_t waiting = pool->getPendingWorkCount(m_serial);
    if (m_logList.size() - position >= kItemsPulledAtOnce || waiting <= kItemsPulledAtOnce) return;

    std::vector<void*> items;
    // Only playback items: a colliding lane key may hold work of another kind.
    const size_t taken = pool->fetchQueuedWorkers(m_serial, items, kItemsPulledAtOnce, &IdxCTreeApp::PlayLogFile);
    DriverLog().DebugLvl(4, DriverLog().CallerName(__PRETTY_FUNCTION__), "Picked [%llu] log from the thread pool",
                         static_cast<unsigned long long>(taken));
    for (void* raw : items) {
        std::unique_ptr<PlayBackMsgParam> item(static_cast<PlayBackMsgParam*>(raw));
        if (item->GetHandlerParam() == nullptr) {
            // Nothing to play, but the item was counted when it was queued.
            IdxCTreeDbManager::Instance()->AtomicDecrLogsToPlay(m_dbName);
            continue;
        }
        db_consistenty_req_t& req = item->GetReq();
        m_logList.push_back(req.logPath);
        m_entryCounted.push_back(true);
        m_entryOrigin.push_back(
            EntryOrigin{std::make_shared<const Indexing::StreamInfo>(std::move(req.streamInfo)), {}, false});
    }
}

void ActionLogPlaybackDriver::ReportProgress(bool force) {
    const uint32_t now = NowSeconds();
    const uint32_t last = g_lastProgressReport.load();
    if (!force && now - last <= kProgressIntervalSeconds) return;
    DriverLog().DebugLvl(4, DriverLog().CallerName(__PRETTY_FUNCTION__),
                         "Played [%llu] commands into database [%s] since the last report",
                         static_cast<unsigned long long>(m_commandsSinceReport), m_dbName.c_str());
    if (m_dbCache != nullptr) m_dbCache->UpdatePlaybackTime(m_commandsSinceReport, 0.0, false);
    // The report at the end of a run does not restart the interval: a busy process still
    // reports from its other runs at the interval.
    if (!force) g_lastProgressReport.store(now);
    m_commandsSinceReport = 0;
}

void ActionLogPlaybackDriver::FailRun(const std::string& firstPath, unsigned position, const KeskError& error) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    DriverLog().DebugLvl(-2, DriverLog().CallerName(__PRETTY_FUNCTION__), "Error in playing log [%s]: %s",
                         firstPath.c_str(), error.GetText().c_str());
    if (m_jobInfo != nullptr && m_jobInfo->GetError().IsSuccess()) m_jobInfo->SetError(error);

    // Every entry from the failed one on that came from a queued item is counted off once.
    for (size_t i = position; i < m_entryCounted.size(); ++i) {
        if (!m_entryCounted[i]) continue;
        manager->AtomicDecrLogsToPlay(m_dbName);
        m_entryCounted[i] = false;
    }
    Utils::Clock::SleepMs(2000);

    // The job that failed is the one whose log failed; before any log was read, the request's.
    const JobValues failed = m_jobInfo != nullptr ? m_currentJob : RequestJob();
    (void)manager->NotifyJobEnd(failed.clientName, failed.dbGroup, failed.dbName, failed.jobId, failed.backupType,
                                true);  // the manager only records the notice

    // Serial 0 is no lane: the items queued without one are not this run's to drop.
    if (m_serial != 0) {
        std::vector<void*> items;
        (void)manager->GetDbPool()->forceDiscardQueuedWorkers(m_serial, items, &IdxCTreeApp::PlayLogFile);
        // A job whose log is dropped unplayed cannot end whole: it ends failed too, once each.
        std::set<std::pair<uint64_t, std::string>> told{{failed.jobId, failed.dbName}};
        for (void* raw : items) {
            std::unique_ptr<PlayBackMsgParam> item(static_cast<PlayBackMsgParam*>(raw));
            manager->AtomicDecrLogsToPlay(m_dbName);
            if (item->GetHandlerParam() == nullptr) continue;
            const StreamValues dropped = ReadStreamValues(item->GetReq().streamInfo);
            if (!told.insert({dropped.jobId, dropped.dbName}).second) continue;
            (void)manager->NotifyJobEnd(dropped.clientName, dropped.dbGroup, dropped.dbName, dropped.jobId,
                                        dropped.backupType, true);
        }
    }
}

ActionLogPlaybackDriver::JobValues ActionLogPlaybackDriver::RequestJob() const {
    const StreamValues request = ReadStreamValues(*m_requestStream);
    return {request.jobId, request.backupType, request.dbGroup, request.dbName, request.clientName};
}

void ActionLogPlaybackDriver::LetGoOfJob() {
    if (m_jobInfo == nullptr) return;
    if (m_app.GetJobInfoObject() == m_jobInfo) m_app.SetJobInfoObject(nullptr);
    m_jobInfo = nullptr;
    m_jobIdentifier.clear();
    m_jobHold.reset();
}

KeskError ActionLogPlaybackDriver::populateMissingLogFiles(uint32_t count, unsigned position,
                                                           std::vector<std::string>& list) {
    if (position >= list.size()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No log at position [%u] to add missing logs before", position);
    }
    const std::string& path = list[position];
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unable to find last delimiter in path [%s]", path.c_str());
    }
    const std::string directory = path.substr(0, slash + 1);
    const uint32_t number = Utils::makeLogfileNumber(path.substr(slash + 1));

    std::vector<std::string> missing;
    missing.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
        const std::string candidate = directory + Utils::makeLogfileName(number - count + k);
        struct stat info {};
        if (KeskFile::Stat(candidate, info).IsError() || !S_ISREG(info.st_mode)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Few earlier logs not played back before [%s]. File [%s] is not present.",
                                           path.c_str(), candidate.c_str());
        }
        missing.push_back(candidate);
    }
    list.insert(list.begin() + position, missing.begin(), missing.end());
    DriverLog().DebugLvl(-1, DriverLog().CallerName(__PRETTY_FUNCTION__), "Added [%d] missing log files before log # [%u]",
                         static_cast<int>(count), number);
    return KeskError();
}

}  // namespace I2
