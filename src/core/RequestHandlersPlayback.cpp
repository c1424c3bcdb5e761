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
constexpr uint32_t kPlayback = Indexing::IdxPlaybackRequest::kClassHash;
constexpr uint32_t kStream = Indexing::StreamInfo::kClassHash;
constexpr uint32_t kDbInfo = IdxMetadata::IdxDbInfo::kClassHash;
constexpr int64_t kJobCommitFile = 1;

// Live-update request and the browse request it carries.
constexpr uint32_t kLiveUpdate = Indexing::IdxLiveUpdateReq::kClassHash;
constexpr uint32_t kDatabaseInfo = databrowse::DatabaseInfo::kClassHash;
constexpr uint32_t kBrowseRequest = databrowse::BrowseRequest::kClassHash;
constexpr uint32_t kTargetInfo = databrowse::IndexTargetInfo::kClassHash;
constexpr uint32_t kIndexTarget = databrowse::IndexTarget::kClassHash;
constexpr uint32_t kIndexDbInfo = databrowse::IndexDBInfo::kClassHash;
constexpr uint32_t kSubclient = databrowse::SubclientInfo::kClassHash;

constexpr uint32_t kPruning = Indexing::IdxPruningRequestMsg::kClassHash;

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

    const KeskMessageBase& request = RequestOf(*param);
    const std::string logPath = request.getstring(2, 2, kPlayback, 0xdd3325);
    const KeskMessageBase& stream = request.getObjectAccessor(3, 6, Indexing::StreamInfo::kModule,
                                                              Indexing::StreamInfo::kType, kPlayback, 0xc4684e);
    const KeskMessageBase& dbInfo = stream.getObjectAccessor(7, 13, IdxMetadata::IdxDbInfo::kModule,
                                                             IdxMetadata::IdxDbInfo::kType, kStream, 0x2c764c);
    const std::string dbName = dbInfo.getstring(1, 1, kDbInfo, 0x74597c);
    const std::string dbGroup = stream.getstring(6, 9, kStream, 0xe8cdc9);
    const uint64_t jobId = static_cast<uint64_t>(stream.getint64(1, kStream, 0x9a9b8));
    JobLogScope jobLog(jobId);

    const TP_SerialID dbKey = GetSerialIdForTP(dbName);
    const std::string mangledStreamId = Utils::MangleStreamId(stream.getstring(8, 14, kStream, 0xbf78bb),
                                                              dbInfo.getstring(2, 5, kDbInfo, 0xb81ac0),
                                                              dbInfo.getstring(3, 9, kDbInfo, 0xa582d8));
    const int64_t playbackType = request.getint64(1, kPlayback, 0x28dad6);
    const TP_SerialID streamLane = PlaybackStreamLane(playbackType, dbKey, GetSerialIdForTP(mangledStreamId));

    RegisterPlayBackParamFactory();
    auto item = std::make_unique<DbConsistencyCheckParam>(dbGroup, dbName, &IdxCTreeApp::PlayLogFile, param,
                                                          streamLane);
    db_consistenty_req_t& req = item->GetReq();
    const int64_t appType = stream.getint64(4, kStream, 0xad84fb);
    req.jobType = kJobTypePlayback;
    req.jobIdentifier = IndexingJobInfo::JobIdentifier(
        kJobTypePlayback, dbName, jobId, static_cast<uint32_t>(stream.getint64(3, kStream, 0xb8521)));
    req.jobId = jobId;
    req.clientName = stream.getstring(11, 20, kStream, 0xb304f6);
    req.appType = static_cast<uint32_t>(appType);
    req.dbGroup = dbGroup;
    req.dbName = dbName;
    req.requestKind = static_cast<uint32_t>(request.getint64(7, kPlayback, 0xb735af));
    req.playbackValue = static_cast<uint32_t>(request.getint64(8, kPlayback, 0xbbf0cf));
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

    KeskMessageBase noRequest;  // a parameter without a request reads as an empty one
    KeskMessageBase& request = param->GetRequest() != nullptr ? *param->GetRequest() : noRequest;
    const int64_t updateType = request.getint64(1, kLiveUpdate, 0x5cafa3);
    if (updateType != 0 && (updateType < 3 || updateType > 7)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 150, "Unhandled live update request type [%d]",
                                       static_cast<int>(updateType));
    }
    const KeskMessageBase& dbInfo = request.getObjectAccessor(5, 8, databrowse::DatabaseInfo::kModule,
                                                              databrowse::DatabaseInfo::kType, kLiveUpdate, 0x2c764c);
    const std::string dbName = dbInfo.getstring(1, 1, kDatabaseInfo, 0x74597c);
    const std::string dbGroup = request.getstring(4, 4, kLiveUpdate, 0xe8cdc9);
    const TP_SerialID laneKey = GetSerialIdForTP(dbName);
    const int64_t transactionId = request.getint64(2, kLiveUpdate, 0xb79c99);
    const int64_t appType = request.getint64(3, kLiveUpdate, 0xad84fb);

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
        KeskMessageBase& browse = request.getObjectAccessor(true, true, 6, 9, databrowse::BrowseRequest::kModule,
                                                            databrowse::BrowseRequest::kType, kLiveUpdate, 0xd057f);
        KeskMessageBase& targetInfo = browse.getObjectAccessor(true, true, 18, 21, databrowse::IndexTargetInfo::kModule,
                                                               databrowse::IndexTargetInfo::kType, kBrowseRequest, 0xa3b61e);
        KeskMessageBase& target = targetInfo.getObjectAccessor(true, true, 2, 2, databrowse::IndexTarget::kModule,
                                                               databrowse::IndexTarget::kType, kTargetInfo, 0x50569e);
        KeskMessageBase& indexDb = target.getObjectAccessor(true, true, 2, 2, databrowse::IndexDBInfo::kModule,
                                                            databrowse::IndexDBInfo::kType, kIndexTarget, 0x13a4f7);
        KeskMessageBase& indexDbInfo = indexDb.getObjectAccessor(true, true, 3, 6, databrowse::DatabaseInfo::kModule,
                                                                 databrowse::DatabaseInfo::kType, kIndexDbInfo, 0x2c764c);
        indexDbInfo.setstring(1, 1, dbName, kDatabaseInfo, 0x74597c);
        for (const KeskMessageBase& subclient : indexDb.getlistobject(5, 11, kIndexDbInfo, 0xf1ce3a)) {
            const int64_t value = subclient.getint64(6, kSubclient, 0xef8df5);
            if (value == 0) continue;
            // emplace keeps the first value of a GUID text listed twice.
            req.subclientMap.emplace(subclient.getstring(1, 1, kSubclient, 0xa78c4a), static_cast<uint64_t>(value));
        }
    }

    KeskError err = QueueConsistencyCheck(std::move(item), laneKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxCTreeApp::ProcessIdxPruningRequestMsg(MsgHandlerParam* param) {
    if (param == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Input Parameter is NULL");

    const KeskMessageBase& request = RequestOf(*param);
    const std::string dbName = request.getstring(2, 5, kPruning, 0x2e8c29);
    const std::string dbGroup = request.getstring(1, 1, kPruning, 0xe8cdc9);
    const TP_SerialID laneKey = GetCompactionLaneKey(dbName);
    const int64_t appType = request.getint64(9, kPruning, 0xad84fb);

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
    const int64_t appType = RequestOf(*param).getint64(9, kPruning, 0xad84fb);
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(static_cast<unsigned long>(appType)));
    if (!app || request == nullptr) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     " Failed to create CTreeApp object for AppType [%d], EngineType [%d]", static_cast<int>(appType),
                     IdxCTreeDbManager::Instance()->GetDbEngineType());
        return nullptr;
    }
    KeskError err = app->InitiateRetentionRoutine(request);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to process Idxpruning req for database [%s]. Error:[%s]",
                     RequestOf(*param).getstring(2, 5, kPruning, 0x2e8c29).c_str(), err.GetText().c_str());
    }
    return nullptr;
}

}  // namespace I2
