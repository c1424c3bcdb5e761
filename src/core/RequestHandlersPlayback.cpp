// The playback request handler: it packs the request into a DbConsistencyCheckParam and queues the
// check on the database's lane of the database pool; the manager then runs the playback worker
// (IdxCTreeApp::PlayLogFile, which the playback subsystem registers) on the stream's lane.
#include <memory>
#include <mutex>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "core/ConfigKeys.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxAppFactory.h"
#include "core/WorkerAppMaker.h"
#include "core/IdxCTreeApp.h"
#include "core/PlayBackMsgParam.h"
#include "core/RequestWorkerSupport.h"
#include "core/SubsystemSteps.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// Playback request and its stream information.
constexpr int64_t kJobCommitFile = 1;

// The lane of a playback item: the stream key for a job-commit file, else one of the database's
// stream lanes, (stream key mod N) + database key + 1, N = MAX_PLAYBACK_STREAMS_PER_DB (0: no limit).
TP_SerialID PlaybackStreamLane(int64_t playbackType, TP_SerialID dbKey, TP_SerialID streamKey) {
    if (playbackType == kJobCommitFile) return streamKey;
    int streamsPerDb = 0;
    // An unreadable key leaves 0: every stream keeps a lane of its own.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_MAX_PLAYBACK_STREAMS_PER_DB, "", streamsPerDb);
    const TP_SerialID reduced = streamsPerDb != 0 ? streamKey % static_cast<TP_SerialID>(streamsPerDb) : streamKey;
    return reduced + dbKey + 1;
}

// Every playback item is a DbConsistencyCheckParam: only HandlePlayBackReqMsg queues playback.
void* MakePlayBackMsgParam(std::unique_ptr<DbConsistencyCheckItem> item, const std::string& dbNameOverride) {
    return new PlayBackMsgParam(
        std::unique_ptr<DbConsistencyCheckParam>(static_cast<DbConsistencyCheckParam*>(item.release())),
        dbNameOverride);
}

}  // namespace

void RegisterPlayBackParamFactory() {
    static std::once_flag registered;
    std::call_once(registered,
                   [] { IdxCTreeDbManager::Instance()->SetPlayBackParamFactory(&MakePlayBackMsgParam); });
}

KeskError IdxCTreeApp::HandlePlayBackReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    // Nothing answers a playback request: one of another class is refused before it is queued.
    if (!IsRequestOf<Indexing::IdxPlaybackRequest>(*param)) return NotARequestOf(IDX_HERE, "playback");

    const auto request = RequestOf<Indexing::IdxPlaybackRequest>(*param);
    const std::string logPath = request.get(Indexing::IdxPlaybackRequest::kLogPath);
    Indexing::StreamInfo stream(request.get(Indexing::IdxPlaybackRequest::kStreamInfo));
    const auto dbInfo = stream.get(Indexing::StreamInfo::kDatabaseInfo);
    const std::string dbName = dbInfo.get(IdxMetadata::IdxDbInfo::kDb);
    const std::string dbGroup = stream.get(Indexing::StreamInfo::kGroup);
    const uint64_t jobId = static_cast<uint64_t>(stream.get(Indexing::StreamInfo::kJob));
    JobLogScope jobLog(jobId);
    const int64_t appType = stream.get(Indexing::StreamInfo::kAppType);
    if (!IsAppTypeInRange(appType)) {
        KeskError err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Application type [%lld] of the playback request for path "
                                                "[%s] is out of range", static_cast<long long>(appType), logPath.c_str());
        jobLog.Log().DebugLvl(-1, jobLog.Log().CallerName(__PRETTY_FUNCTION__), "%s", err.GetText().c_str());
        return err;
    }

    const TP_SerialID dbKey = GetSerialIdForTP(dbName);
    const std::string mangledStreamId = Utils::MangleStreamId(stream.get(Indexing::StreamInfo::kStreamId),
                                                              dbInfo.get(IdxMetadata::IdxDbInfo::kView),
                                                              dbInfo.get(IdxMetadata::IdxDbInfo::kComponent));
    const int64_t playbackType = request.get(Indexing::IdxPlaybackRequest::kRequestType);
    const TP_SerialID streamLane = PlaybackStreamLane(playbackType, dbKey, GetSerialIdForTP(mangledStreamId));

    const KeskWorkerFn playLogFile = SubsystemSteps::Registered().playLogFile;
    if (playLogFile == nullptr) return SubsystemSteps::NotServed(IDX_HERE, "playback");
    RegisterPlayBackParamFactory();
    auto item = std::make_unique<DbConsistencyCheckParam>(dbGroup, dbName, playLogFile, param, streamLane);
    db_consistenty_req_t& req = item->GetReq();
    req.jobType = kJobTypePlayback;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(
        kJobTypePlayback, dbName, jobId, static_cast<uint32_t>(stream.get(Indexing::StreamInfo::kBackupType)));
    req.jobId = jobId;
    req.clientName = stream.get(Indexing::StreamInfo::kClientName);
    req.appType = static_cast<uint32_t>(appType);
    req.dbGroup = dbGroup;
    req.dbName = dbName;
    req.requestKind = static_cast<uint32_t>(request.get(Indexing::IdxPlaybackRequest::kContext));
    req.playbackValue = static_cast<uint32_t>(request.get(Indexing::IdxPlaybackRequest::kReconTask));
    req.application.reset(MakeWorkerApp(static_cast<unsigned long>(appType)));
    req.isPlayback = true;
    req.playbackType = playbackType;
    req.logPath = logPath;
    req.streamInfo = std::move(stream);

    // The check runs on the database's lane; the stream lane travels in the item.
    KeskError err = QueueConsistencyCheck(std::move(item), dbKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    jobLog.Log().DebugLvl(1, jobLog.Log().CallerName(__PRETTY_FUNCTION__),
                          "Playback request recieved for path [%s]. Database [%s] mangledstreamid [%s] TPoolId [%lld]",
                          logPath.c_str(), dbName.c_str(), mangledStreamId.c_str(),
                          static_cast<long long>(streamLane));
    return KeskError();
}

}  // namespace I2
