// IdxCTreeApp's file player: plays the objects of one open action log, after its header, into the
// open index database. Image checks first, then each command batch through the command player,
// until the end-of-log object runs the post-log-file commands.
#include <memory>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "core/CoreRecords.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/DbParams.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/BackupJobInfo.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint32_t kStream = Indexing::StreamInfo::kClassHash;
constexpr uint32_t kDbInfo = IdxMetadata::IdxDbInfo::kClassHash;
constexpr uint32_t kDatabaseInfo = databrowse::DatabaseInfo::kClassHash;
// A command answered with this is to be played at the job commit: it goes to the deferred log.
constexpr int kPlayLater = 1010;
constexpr uint32_t kAdmitIntoCommittedImage = 0x800;

databrowse::DatabaseInfo DatabaseInfoOf(const Indexing::StreamInfo& stream) {
    const KeskMessageBase& dbInfo = stream.getObjectAccessor(7, 13, IdxMetadata::IdxDbInfo::kModule,
                                                             IdxMetadata::IdxDbInfo::kType, kStream, 0x2c764c);
    databrowse::DatabaseInfo info;
    info.setstring(1, 1, dbInfo.getstring(1, 1, kDbInfo, 0x74597c), kDatabaseInfo, 0x74597c);
    info.setstring(2, 5, dbInfo.getstring(2, 5, kDbInfo, 0xb81ac0), kDatabaseInfo, 0xb81ac0);
    info.setstring(3, 9, dbInfo.getstring(3, 9, kDbInfo, 0xa582d8), kDatabaseInfo, 0xa582d8);
    return info;
}

// Plays one command; a command to be played later is stored in the job's deferred-command log.
KeskError PlayOneCommand(IdxCTreeApp& app, EvDebug& log, const Indexing::StreamInfo& stream,
                         databrowse::DatabaseInfo& dbInfo, unsigned int imageId, const KeskMessageBase& listed,
                         PlayBackDebugInfo& counters, const std::string& streamId) {
    const char* fn = log.CallerName(__PRETTY_FUNCTION__);
    Indexing::IdxCommand command(listed);
    KeskError err = app.PlayCommand(dbInfo, imageId, &command, counters, streamId.c_str());
    if (err.GetErrNo() == kPlayLater) {
        const KeskMessageBase& streamDb = stream.getObjectAccessor(7, 13, IdxMetadata::IdxDbInfo::kModule,
                                                                   IdxMetadata::IdxDbInfo::kType, kStream, 0x2c764c);
        DbCache* cache = nullptr;
        err = IdxCTreeDbManager::Instance()->GetDbCache(
            db_params_t(stream.getstring(6, 9, kStream, 0xe8cdc9), streamDb.getstring(1, 1, kDbInfo, 0x74597c)), cache);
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

}  // namespace

KeskError IdxCTreeApp::PlayActionLog(Indexing::StreamInfo& stream, KeskMessageBaseFileHandler& reader,
                                     PlayBackDebugInfo& counters) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const uint64_t jobId = static_cast<uint64_t>(stream.getint64(1, kStream, 0x9a9b8));
    const unsigned int imageId = GetImageId(stream);
    databrowse::DatabaseInfo dbInfo = DatabaseInfoOf(stream);
    if (imageId == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "Can't process log for job id [%lld] can't get imageId for it. Rejecting it for "
                                       "playback ",
                                       static_cast<long long>(jobId));
    }

    if (isImageCommitted(imageId, true)) {
        const std::string viewName = dbInfo.getstring(2, 5, kDatabaseInfo, 0xb81ac0);
        const bool catalogLog = viewName == "VSAFILEVIEW" ||
                                (static_cast<uint64_t>(stream.getint64(3, kStream, 0xb8521)) & kAdmitIntoCommittedImage);
        if (!catalogLog || isImageCommittedForCatalog(imageId, true)) {
            m_logger.DebugLvl(0, fn, "Rejecting for playback job id [%lld] image [%u] is already committed",
                              static_cast<long long>(jobId), imageId);
            return KeskError();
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
    const std::string streamId = stream.getstring(8, 14, kStream, 0xbf78bb);

    for (;;) {
        KeskMessageBase* raw = nullptr;
        const int status = reader.GetObjectFromFile(raw);
        std::unique_ptr<KeskMessageBase> object(raw);
        if (status != KeskMessageBaseFileHandler::kObjectRead || !object) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "xml returned err code %d", status);
        }
        if (object->getTagID() == ActionLogFormat::kEndClassHash) {
            err = PlayPostLogFileCmds(imageId, dbInfo, counters);
            counters.commandsPlayed = played;
            if (sleepMs > 0) Utils::Clock::SleepMs(sleepMs);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
        if (object->getTagID() != ActionLogFormat::kBatchClassHash) continue;

        KeskMessageList& commands = object->getlistobject(1, 1, true, ActionLogFormat::kBatchClassHash,
                                                          ActionLogFormat::kBatchCommands.hash);
        const size_t count = commands.size();
        for (size_t i = 0; i < count; ++i) {
            err = PlayOneCommand(*this, m_logger, stream, dbInfo, imageId, commands[i], counters, streamId);
            if (err.IsError()) return err.Push(IDX_HERE);
            ++played;
            if (job != nullptr && job->ShouldQuitJob()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Service shutdown or job quit detected stopping playback");
            }
        }
        if (job != nullptr) job->UpdateAddedItemCount(count);
    }
}

}  // namespace I2
