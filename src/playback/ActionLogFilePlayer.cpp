// IdxCTreeApp's file player: plays the objects of one open action log, after its header, into the
// open index database. Image checks first, then each command batch through the command player,
// until the end-of-log object runs the post-log-file commands.
#include <memory>
#include <optional>
#include <utility>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "core/CoreRecords.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/DbParams.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "playback/FSItemRecords.h"

namespace I2 {

namespace {

// A command answered with this is to be played at the job commit: it goes to the deferred log.
constexpr int kPlayLater = 1010;

databrowse::DatabaseInfo DatabaseInfoOf(const Indexing::StreamInfo& stream) {
    const auto dbInfo = stream.get(Indexing::StreamInfo::kDatabaseInfo);
    databrowse::DatabaseInfo info;
    info.set(databrowse::DatabaseInfo::kDb, dbInfo.get(IdxMetadata::IdxDbInfo::kDb));
    info.set(databrowse::DatabaseInfo::kView, dbInfo.get(IdxMetadata::IdxDbInfo::kView));
    info.set(databrowse::DatabaseInfo::kComponent, dbInfo.get(IdxMetadata::IdxDbInfo::kComponent));
    return info;
}

// Plays one command; a command to be played later is stored in the job's deferred-command log.
KeskError PlayOneCommand(IdxCTreeApp& app, EvDebug& log, const Indexing::StreamInfo& stream,
                         databrowse::DatabaseInfo& dbInfo, unsigned int imageId, Indexing::IdxCommand& command,
                         PlayBackDebugInfo& counters, const std::string& streamId) {
    const char* fn = log.CallerName(__PRETTY_FUNCTION__);
    KeskError err = app.PlayCommand(dbInfo, imageId, &command, counters, streamId.c_str());
    if (err.GetErrNo() == kPlayLater) {
        const auto streamDb = stream.get(Indexing::StreamInfo::kDatabaseInfo);
        DbCache* cache = nullptr;
        err = IdxCTreeDbManager::Instance()->GetDbCache(
            db_params_t(stream.get(Indexing::StreamInfo::kGroup), streamDb.get(IdxMetadata::IdxDbInfo::kDb)), cache);
        if (err.IsError()) return err.Push(IDX_HERE);
        auto* job = dynamic_cast<BackupJobInfo*>(app.GetJobInfoObject());
        err = job != nullptr ? job->AddCommandtoDeferredLogFile(stream, command, cache->GetPath())
                             : FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No job information to defer a command to");
        if (err.IsError()) log.DebugLvl(0, fn, "Failed to add nas deferred command to log file");
    }
    if (err.IsError()) {
        log.DebugLvl(-2, fn, "Error in playing item :%s", command.AsString().c_str());
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Plays a command of a batch, taken out of it (the batch is read once) and put back after: the
// reader frees a played batch on its own thread.
KeskError PlayListedCommand(IdxCTreeApp& app, EvDebug& log, const Indexing::StreamInfo& stream,
                            databrowse::DatabaseInfo& dbInfo, unsigned int imageId, KeskMessageBase& listed,
                            PlayBackDebugInfo& counters, const std::string& streamId) {
    Indexing::IdxCommand command(std::move(listed));
    KeskError err = PlayOneCommand(app, log, stream, dbInfo, imageId, command, counters, streamId);
    listed = std::move(command);
    return err;
}

}  // namespace

KeskError IdxCTreeApp::PlayActionLog(Indexing::StreamInfo& stream, ActionLogReader& reader,
                                     PlayBackDebugInfo& counters) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const uint64_t jobId = static_cast<uint64_t>(stream.get(Indexing::StreamInfo::kJob));
    const unsigned int imageId = GetImageId(stream);
    databrowse::DatabaseInfo dbInfo = DatabaseInfoOf(stream);
    if (imageId == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "Can't process log for job id [%lld] can't get imageId for it. Rejecting it for "
                                       "playback ",
                                       static_cast<long long>(jobId));
    }

    if (isImageCommitted(imageId, true)) {
        const std::string viewName = dbInfo.get(databrowse::DatabaseInfo::kView);
        const bool catalogLog = viewName == "VSAFILEVIEW" ||
                                (static_cast<uint64_t>(stream.get(Indexing::StreamInfo::kBackupType)) & kBackupTypeAdmitIntoCommittedImage);
        if (!catalogLog || isImageCommittedForCatalog(imageId, true)) {
            m_logger.DebugLvl(0, fn, "Rejecting for playback job id [%lld] image [%u] is already committed",
                              static_cast<long long>(jobId), imageId);
            // A log played before is passed over before it gets here; one that never was is lost to
            // the committed job, which must not be taken for whole: the log is refused, not played.
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Log of job id [%lld] refused: its image [%u] is already committed",
                                           static_cast<long long>(jobId), imageId);
        }
    }

    auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
    KeskError err = CheckAndSetOutofOrderPlayback(job);
    if (err.IsError()) return err.Push(IDX_HERE);

    IdxJobTimeController timer(job);
    uint32_t played = 0;
    int sleepMs = 0;
    // Unset or unreadable: no pause.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_SLOWDOWN_PLAYBACK, "", sleepMs);
    const std::string streamId = stream.get(Indexing::StreamInfo::kStreamId);

    // The log's batches are read, decoded and prepared (their items' digests and metadata forms
    // worked out) on the reader's thread while the ones before are played; each command's record is
    // offered to this thread while the command plays.
    reader.ReadAhead();
    std::vector<KeskMessageBase> commands;
    std::vector<PreparedCommand> prepared;
    for (;;) {
        ActionLogReader::Next next = ActionLogReader::Next::End;
        err = reader.ReadNext(next, commands, prepared);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (next == ActionLogReader::Next::End) {
            err = PlayPostLogFileCmds(imageId, dbInfo, counters);
            counters.commandsPlayed = played;
            if (sleepMs > 0) Utils::Clock::SleepMs(sleepMs);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }

        const size_t count = commands.size();
        const uint32_t itemAddsBefore = counters.addItemCommands;
        for (size_t i = 0; i < count; ++i) {
            std::optional<FSItemRecords::PreparedItemOffer> offer;
            if (i < prepared.size()) offer.emplace(prepared[i]);
            err = PlayListedCommand(*this, m_logger, stream, dbInfo, imageId, commands[i], counters, streamId);
            if (err.IsError()) return err.Push(IDX_HERE);
            ++played;
            if (job != nullptr && job->ShouldQuitJob()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Service shutdown or job quit detected stopping playback");
            }
        }
        // The job's added items are its item adds, not every command it played (a job's start, its
        // archive files and deletions are none).
        if (job != nullptr) job->UpdateAddedItemCount(counters.addItemCommands - itemAddsBefore);
    }
}

}  // namespace I2
