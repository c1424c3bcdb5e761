#include "playback/PlayBackWorker.h"

#include <memory>
#include <string>

#include "base/EvDebug.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/PlayBackMsgParam.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/PlayedJobCommit.h"

namespace I2 {

namespace {

constexpr uint32_t kPlayback = Indexing::IdxPlaybackRequest::kClassHash;
constexpr uint32_t kStream = Indexing::StreamInfo::kClassHash;
constexpr uint32_t kDbInfo = IdxMetadata::IdxDbInfo::kClassHash;

enum PlaybackType : int64_t { kActionLog = 0, kJobCommitFile = 1, kDirChange = 2 };

void ApplyDbNameOverride(Indexing::StreamInfo& stream, const std::string& dbNameOverride) {
    if (dbNameOverride.empty()) return;
    stream
        .getObjectAccessor(true, true, 7, 13, IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kType, kStream,
                           0x2c764c)
        .setstring(1, 1, dbNameOverride, kDbInfo, 0x74597c);
}

std::string DbNameOf(const Indexing::StreamInfo& stream) {
    return stream
        .getObjectAccessor(7, 13, IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kType, kStream, 0x2c764c)
        .getstring(1, 1, kDbInfo, 0x74597c);
}

}  // namespace

void* RunPlayBackWorker(void* arg) {
    std::unique_ptr<PlayBackMsgParam> item(static_cast<PlayBackMsgParam*>(arg));
    if (!item || item->GetHandlerParam() == nullptr) return nullptr;

    KeskMessageBase noRequest;  // a parameter without a request reads as an empty one
    const KeskMessageBase* requestPtr = item->GetHandlerParam()->GetRequest();
    const KeskMessageBase& request = requestPtr != nullptr ? *requestPtr : noRequest;
    Indexing::StreamInfo stream(request.getObjectAccessor(3, 6, Indexing::StreamInfo::kModule,
                                                          Indexing::StreamInfo::kType, kPlayback, 0xc4684e));
    const uint64_t jobId = static_cast<uint64_t>(stream.getint64(1, kStream, 0x9a9b8));

    EvDebugFileInstance serverLog;
    serverLog.initialize("IndexServer", jobId, false, "");
    ThLvlEvDebugFileInstance threadLog(serverLog);
    EvDebug log;
    log.initialize("IndexServer", jobId, false, "");
    const char* fn = log.CallerName(__PRETTY_FUNCTION__);

    const std::string logPath = request.getstring(2, 2, kPlayback, 0xdd3325);
    log.DebugLvl(4, fn, "Received Log [%s] for playback in from queue for client name [%s], context [%u], Recon Task Id [%u]",
                 logPath.c_str(), stream.getstring(11, 20, kStream, 0xb304f6).c_str(),
                 static_cast<unsigned>(request.getint64(7, kPlayback, 0xb735af)),
                 static_cast<unsigned>(request.getint64(8, kPlayback, 0xbbf0cf)));

    KeskError err;
    const int64_t appType = stream.getint64(4, kStream, 0xad84fb);
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(static_cast<unsigned long>(appType)));
    if (!app) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, " Failed to create CTreeApp object for AppType [%d], EngineType [%d]",
                                      static_cast<int>(appType), IdxCTreeDbManager::Instance()->GetDbEngineType());
    } else {
        const int64_t playbackType = request.getint64(1, kPlayback, 0x28dad6);
        switch (playbackType) {
        case kActionLog: {
            ApplyDbNameOverride(stream, item->GetDbNameOverride());
            uint32_t handled = 0;  // not looked at: the driver logs what it did
            ActionLogPlaybackDriver driver(*app);
            err = driver.PlayActionLog(logPath, item->GetStreamSerial(), handled, &stream);
            break;
        }
        case kJobCommitFile:
            ApplyDbNameOverride(stream, item->GetDbNameOverride());
            log.DebugLvl(5, fn, "Received job commit file [%s]", logPath.c_str());
            err = ProcessJobCommitFile(*app, &stream, logPath);
            // The file was counted when queued, whatever its processing gave.
            IdxCTreeDbManager::Instance()->AtomicDecrLogsToPlay(DbNameOf(stream));
            break;
        case kDirChange:
            log.DebugLvl(-2, fn, "DirChange processing not supported. Ignoring request");
            break;
        default:
            log.DebugLvl(-2, fn, "Unknown playback request type [%d]", static_cast<int>(playbackType));
            break;
        }
    }
    // Shut-down and job quit are logged by the driver itself.
    if (err.IsError() && err.GetErrNo() != 1003) {
        log.DebugLvl(-2, fn, "Playback failed with error [%s]", err.GetText().c_str());
    }
    app.reset();
    return nullptr;
}

}  // namespace I2
