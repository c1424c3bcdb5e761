// IdxCTreeApp::PlayLogFile, the playback worker: the pool worker of a queued playback item (an
// I2::PlayBackMsgParam). It runs on the application the handler made for the stream's application
// type, from what the handler read of the request, and dispatches on the request's playback type:
// an action log to the playback driver, a job-commit file to the job-commit processing (after
// which the database's logs-to-play count is lowered), a directory change is ignored. Nothing is
// answered; failures show in the log, the index and the job's state. It takes the item and deletes it (and its handler parameter) on every path.
#include <memory>
#include <string>

#include "base/EvDebug.h"
#include "core/IdxCTreeApp.h"
#include "core/PlayBackMsgParam.h"
#include "core/RequestWorkerSupport.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/PlayedJobCommit.h"

namespace I2 {

namespace {

enum PlaybackType : int64_t { kActionLog = 0, kJobCommitFile = 1, kDirChange = 2 };

void ApplyDbNameOverride(Indexing::StreamInfo& stream, const std::string& dbNameOverride) {
    if (dbNameOverride.empty()) return;
    stream
        .edit(Indexing::StreamInfo::kDatabaseInfo)
        .set(IdxMetadata::IdxDbInfo::kDb, dbNameOverride);
}

std::string DbNameOf(const Indexing::StreamInfo& stream) {
    return stream
        .get(Indexing::StreamInfo::kDatabaseInfo)
        .get(IdxMetadata::IdxDbInfo::kDb);
}

}  // namespace

void* IdxCTreeApp::PlayLogFile(void* arg) {
    std::unique_ptr<PlayBackMsgParam> item(static_cast<PlayBackMsgParam*>(arg));
    if (!item || item->GetHandlerParam() == nullptr) return nullptr;

    // The handler read the request into the item's record; the stream information is the run's own.
    db_consistenty_req_t& req = item->GetReq();
    Indexing::StreamInfo& stream = req.streamInfo;
    const uint64_t jobId = req.jobId;

    JobLogScope logScope(jobId);
    EvDebug& log = logScope.Log();
    const char* fn = log.CallerName(__PRETTY_FUNCTION__);

    const std::string& logPath = req.logPath;
    log.DebugLvl(4, fn, "Received Log [%s] for playback in from queue for client name [%s], context [%u], Recon Task Id [%u]",
                 logPath.c_str(), req.clientName.c_str(), static_cast<unsigned>(req.requestKind),
                 static_cast<unsigned>(req.playbackValue));

    KeskError err;
    const int64_t playbackType = req.playbackType;
    ApplyDbNameOverride(stream, item->GetDbNameOverride());
    // The application the handler made for the request's application type; none for a type the
    // factory does not know.
    std::unique_ptr<IdxCTreeApp> app = std::move(req.application);
    if (!app) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, " Failed to create CTreeApp object for AppType [%d], EngineType [%d]",
                                      static_cast<int>(req.appType), IdxCTreeDbManager::Instance()->GetDbEngineType());
    } else {
        switch (playbackType) {
        case kActionLog: {
            uint32_t handled = 0;  // not looked at: the driver logs what it did
            ActionLogPlaybackDriver driver(*app);
            err = driver.PlayActionLog(logPath, item->GetStreamSerial(), handled, &stream);
            break;
        }
        case kJobCommitFile:
            log.DebugLvl(5, fn, "Received job commit file [%s]", logPath.c_str());
            err = ProcessJobCommitFile(*app, &stream, logPath);
            break;
        case kDirChange:
            log.DebugLvl(-2, fn, "DirChange processing not supported. Ignoring request");
            break;
        default:
            log.DebugLvl(-2, fn, "Unknown playback request type [%d]", static_cast<int>(playbackType));
            break;
        }
    }
    // Every item was counted when it was queued. The driver counts off the logs it takes; any other
    // item is counted off here, whatever became of it, or the database never reads as unused.
    if (!app || playbackType != kActionLog) IdxCTreeDbManager::Instance()->AtomicDecrLogsToPlay(DbNameOf(stream));
    // Shut-down and job quit are logged by the driver itself.
    if (err.IsError() && err.GetErrNo() != 1003) {
        log.DebugLvl(-2, fn, "Playback failed with error [%s]", err.GetText().c_str());
    }
    app.reset();
    return nullptr;
}

}  // namespace I2
