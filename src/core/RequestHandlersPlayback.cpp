// The handlers whose work passes the database manager's consistency check: playback, live update
// and index pruning. Each packs its request into a DbConsistencyCheckParam and queues the check on
// the database pool; the manager then runs the worker.
#include <memory>

#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/PlayBackMsgParam.h"
#include "core/RequestWorkerSupport.h"
#include "playback/PlayBackWorker.h"
#include "base/IdxUtils.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

// Playback request and its stream information.
constexpr int64_t kJobCommitFile = 1;

// Live-update request and the browse request it carries.
constexpr uint32_t kDatabaseInfo = databrowse::DatabaseInfo::kClassHash;
constexpr uint32_t kBrowseRequest = databrowse::BrowseRequest::kClassHash;
constexpr uint32_t kIndexTarget = databrowse::IndexTarget::kClassHash;
constexpr uint32_t kIndexDbInfo = databrowse::IndexDBInfo::kClassHash;


// Queues the consistency check of item under key; on a refusal the handler parameter goes back
// to the caller (the host still owns what it handed in) and the item is dropped.
KeskError QueueConsistencyCheck(std::unique_ptr<DbConsistencyCheckParam> item, TP_SerialID key) {
    KeskError err = QueueOnDbPool(true, key, &IdxCTreeDbManager::CheckDbConsistencyAndHandle, item.get());
    if (err.IsError()) {
        item->DetachHandlerParam();
        return err.Push(IDX_HERE);
    }
    item.release();  // the pool's now
    return KeskError();
}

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

void* MakePlayBackMsgParam(MsgHandlerParam* param, TP_SerialID streamSerial, const std::string& dbNameOverride) {
    return new PlayBackMsgParam(param, streamSerial, dbNameOverride);
}

}  // namespace

void RegisterPlayBackParamFactory() { IdxCTreeDbManager::Instance()->SetPlayBackParamFactory(&MakePlayBackMsgParam); }

KeskError IdxCTreeApp::HandlePlayBackReqMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    // Nothing answers a playback request: one of another class is refused before it is queued.
    if (!IsRequestOf<Indexing::IdxPlaybackRequest>(*param)) return NotARequestOf(IDX_HERE, "playback");

    const auto request = RequestOf<Indexing::IdxPlaybackRequest>(*param);
    const std::string logPath = request.get(Indexing::IdxPlaybackRequest::kLogPath);
    const auto stream = request.get(Indexing::IdxPlaybackRequest::kStreamInfo);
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

    RegisterPlayBackParamFactory();
    auto item = std::make_unique<DbConsistencyCheckParam>(dbGroup, dbName, &IdxCTreeApp::PlayLogFile, param,
                                                          streamLane);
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
    req.application.reset(CreateIdxCTreeApp(static_cast<unsigned long>(appType)));
    req.isPlayback = true;

    // The check runs on the database's lane; the stream lane travels in the item.
    KeskError err = QueueConsistencyCheck(std::move(item), dbKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    jobLog.Log().DebugLvl(1, jobLog.Log().CallerName(__PRETTY_FUNCTION__),
                          "Playback request recieved for path [%s]. Database [%s] mangledstreamid [%s] TPoolId [%lld]",
                          logPath.c_str(), dbName.c_str(), mangledStreamId.c_str(),
                          static_cast<long long>(streamLane));
    return KeskError();
}

// The playback worker lives with the playback subsystem.
void* IdxCTreeApp::PlayLogFile(void* arg) { return RunPlayBackWorker(arg); }

KeskError IdxCTreeApp::HandleLiveUpdateReq(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");
    // The update's request is written below: only a live-update request is taken.
    if (!IsRequestOf<Indexing::IdxLiveUpdateReq>(*param)) return NotARequestOf(IDX_HERE, "live update");

    Indexing::IdxLiveUpdateReq::Ref request(*param->GetRequest());
    const int64_t updateType = request.get(Indexing::IdxLiveUpdateReq::kUpdateType);
    if (updateType != 0 && (updateType < 3 || updateType > 7)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Unhandled live update request type [%d]",
                                       static_cast<int>(updateType));
    }
    const auto dbInfo = request.get(Indexing::IdxLiveUpdateReq::kDatabaseInfo);
    const std::string dbName = dbInfo.get(databrowse::DatabaseInfo::kDb);
    const std::string dbGroup = request.get(Indexing::IdxLiveUpdateReq::kGroup);
    const TP_SerialID laneKey = GetSerialIdForTP(dbName);
    const int64_t transactionId = request.get(Indexing::IdxLiveUpdateReq::kLastLiveUpdateTransactionId);
    const int64_t appType = request.get(Indexing::IdxLiveUpdateReq::kAppType);

    auto item = std::make_unique<DbConsistencyCheckParam>(dbGroup, dbName, &IdxCTreeApp::ProcessLiveUpdateReqStatic,
                                                          param, laneKey);
    db_consistenty_req_t& req = item->GetReq();
    req.requestKind = 2;
    req.jobType = kJobTypeLiveUpdate;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(kJobTypeLiveUpdate, dbName + ":" + std::to_string(transactionId));
    req.jobId = static_cast<uint64_t>(transactionId);
    req.clientName = IdxCTreeDbManager::Instance()->GetClientName();
    req.appType = static_cast<uint32_t>(appType);
    req.dbGroup = dbGroup;
    req.dbName = dbName;
    req.transactionValue = static_cast<uint64_t>(transactionId - 1);
    req.application.reset(CreateIdxCTreeApp(static_cast<unsigned long>(static_cast<int32_t>(appType))));

    // The update's browse request names the database the request is for, whatever it named before.
    {
        auto browse = request.edit(Indexing::IdxLiveUpdateReq::kBrowseRequest);
        auto targetInfo = browse.edit(databrowse::BrowseRequest::kTarget);
        auto target = targetInfo.edit(databrowse::IndexTargetInfo::kIndexTarget);
        auto indexDb = target.edit(databrowse::IndexTarget::kIndexDbInfo);
        auto indexDbInfo = indexDb.edit(databrowse::IndexDBInfo::kDatabaseInfo);
        indexDbInfo.set(databrowse::DatabaseInfo::kDb, dbName);
        for (auto subclient : indexDb.get(databrowse::IndexDBInfo::kSubclients)) {
            const int64_t value = subclient.get(databrowse::SubclientInfo::kField3);
            if (value == 0) continue;
            // emplace keeps the first value of a GUID text listed twice.
            req.subclientMap.emplace(subclient.get(databrowse::SubclientInfo::kGuid), static_cast<uint64_t>(value));
        }
    }

    KeskError err = QueueConsistencyCheck(std::move(item), laneKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeApp::ProcessIdxPruningRequestMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");

    const auto request = RequestOf<Indexing::IdxPruningRequestMsg>(*param);
    const std::string dbName = request.get(Indexing::IdxPruningRequestMsg::kDbName);
    const std::string dbGroup = request.get(Indexing::IdxPruningRequestMsg::kGroup);
    const TP_SerialID laneKey = GetCompactionLaneKey(dbName);
    const int64_t appType = request.get(Indexing::IdxPruningRequestMsg::kAppType);

    auto item = std::make_unique<DbConsistencyCheckParam>(
        dbGroup, dbName, &IdxCTreeApp::ProcessIdxPruningRequestMsgStatic, param, laneKey);
    db_consistenty_req_t& req = item->GetReq();
    req.jobType = kJobTypePruning;
    req.jobId = 0;
    req.flagB = true;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(kJobTypePruning, dbName);
    req.application.reset(CreateIdxCTreeApp(static_cast<unsigned long>(appType)));
    req.clientName = IdxCTreeDbManager::Instance()->GetClientName();
    req.appType = static_cast<uint32_t>(appType);
    req.dbGroup = dbGroup;
    req.dbName = dbName;

    KeskError err = QueueConsistencyCheck(std::move(item), laneKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void* IdxCTreeApp::ProcessIdxPruningRequestMsgStatic(void* arg) {
    std::unique_ptr<MsgHandlerParam> param(static_cast<MsgHandlerParam*>(arg));
    if (!param) return nullptr;
    EvDebugFileInstance browseLog;
    browseLog.initialize(EvDebug::getLogId("Browse"), 0, false, "");
    ThLvlEvDebugFileInstance threadLog(browseLog);
    EvDebug log;
    log.initialize(EvDebug::getLogId("Browse"), 0, false, "");

    std::unique_ptr<Indexing::IdxPruningRequestMsg> copy;
    Indexing::IdxPruningRequestMsg* request = RequestAs(*param, copy);
    if (request == nullptr) {
        // Nothing answers a pruning request: the refusal is only logged.
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Dropping request. Error:[%s]",
                     NotARequestOf(IDX_HERE, "pruning").GetText().c_str());
        return nullptr;
    }
    const int64_t appType = request->get(Indexing::IdxPruningRequestMsg::kAppType);
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(static_cast<unsigned long>(appType)));
    if (!app) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     " Failed to create CTreeApp object for AppType [%d], EngineType [%d]", static_cast<int>(appType),
                     IdxCTreeDbManager::Instance()->GetDbEngineType());
        return nullptr;
    }
    KeskError err = app->InitiateRetentionRoutine(request);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to process Idxpruning req for database [%s]. Error:[%s]",
                     request->get(Indexing::IdxPruningRequestMsg::kDbName).c_str(), err.GetText().c_str());
    }
    return nullptr;
}

}  // namespace I2
