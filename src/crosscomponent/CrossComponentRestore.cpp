// The restore answers of a fan-out: the shared restore result processor that every worker's
// restore items go to, and the restore records of a reference copy or a media prediction, kept in
// one sort cache by archive file, offset and installation, from which come one media prediction,
// or one restore vector and the answer streamed from it.
#include <memory>

#include "base/CStopWatch.h"
#include "base/IdxUtils.h"
#include "base/KeskPath.h"
#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "core/RestoreRecord.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseJobInfo.h"
#include "framework/ResponseSortProgressCallback.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseRequest;
using namespace BrowseRequestView;

// A restore record's key parts: archive-file id, offset, installation.
constexpr uint32_t kRestoreKeyParts = 3;
// Set on a record whose item's restore flags carry kExtentItemFlag: an extent, qualified.
constexpr uint32_t kExtentItemFlag = 0x800;
constexpr uint32_t kExtentRecordFlags = RestoreRecordFlags::kExtent | RestoreRecordFlags::kQualified;

std::string ClientNameOf(const BrowseRequest& request) {
    return request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
}

uint64_t JobIdOf(const BrowseRequest& request) {
    return static_cast<uint64_t>(TargetOf(request).get(databrowse::IndexTarget::kJob));
}

unsigned long EntityAppTypeOf(const BrowseRequest& request) {
    return static_cast<unsigned long>(request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId));
}

// The application that writes or reads the vector, of the entity's application type; null with
// the failure text (prefixed as each caller answers it) when the type names none.
std::unique_ptr<IdxCTreeApp> MakeVectorApp(const BrowseRequest& request, const char* prefix, KeskError& err) {
    const unsigned long appType = EntityAppTypeOf(request);
    std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(appType));
    if (!app) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "%sFailed to create CTreeApp object for AppType [%d], EngineType [%d]",
                                      prefix, static_cast<int>(appType),
                                      IdxCTreeDbManager::Instance()->GetDbEngineType());
    }
    return app;
}

// The directory of the restore vector of the request's job, named by the entity's subclient. The
// writer has it made (create); a reader only names it.
KeskError VectorDirOf(const BrowseRequest& request, bool create, std::string& dir) {
    const std::string subclient = request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kSubclientGuid);
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(ClientNameOf(request), IndexDirManager::kIndexEngineType,
                                                              JobIdOf(request), subclient, dir, create);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The query id the media prediction is answered under: the first data query's, or none.
std::string FirstDataQueryIdOf(const BrowseRequest& request) {
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) == databrowse::QUERY_KIND_DATA) {
            return query.get(databrowse::Query::kQueryId);
        }
    }
    return std::string();
}

// Fills a record from a restore item. The archive-file id and first-seen time are unsigned
// 32-bit quantities: widening them with their sign would turn one at or above 2^31 into an
// archive file and a time that do not exist.
RestoreRecord RecordOf(KeskCRef<BrowseData> item, uint32_t componentIndex) {
    const auto advanced = item.get(BrowseData::kAdvanced);
    const auto metadata = advanced.get(BrowseDataAdvanced::kMetadata);
    RestoreRecord record;
    if ((advanced.get(BrowseDataAdvanced::kRestoreFlags) & kExtentItemFlag) != 0) record.SetFlags(kExtentRecordFlags);
    record.SetFirstSeenTime(static_cast<uint32_t>(advanced.get(BrowseDataAdvanced::kBackupTime)));
    record.SetAfileId(static_cast<uint32_t>(advanced.get(BrowseDataAdvanced::kAfileNumber)));
    record.SetAfileOffset(static_cast<unsigned long>(advanced.get(BrowseDataAdvanced::kOffset)));
    record.SetOrbinId(static_cast<uint32_t>(
        advanced.get(BrowseDataAdvanced::kInstallation).get(KeskEntities::InstallationEntity::kInstallationId)));
    record.SetAppSize(static_cast<unsigned long>(item.get(BrowseData::kSize)));
    record.SetViewComponentIdx(componentIndex);
    const auto indexing = metadata.get(IdxMetadata::IdxMetaData::kIndexing);
    if (indexing.has(IdxMetadata::IndexingMetadata::kInode)) {
        record.SetInodeId(static_cast<unsigned long>(indexing.get(IdxMetadata::IndexingMetadata::kInode)));
    }
    unsigned char guid[RestoreRecord::kGuidSize] = {};
    const std::string& guidText = advanced.get(BrowseDataAdvanced::kVersionGuid);
    if (!guidText.empty() && Utils::md5_str_to_bytes(guidText.c_str(), guid)) {
        record.SetVersionGuid(reinterpret_cast<const char*>(guid));
    }
    const auto versionInfo = metadata.get(IdxMetadata::IdxMetaData::kVersionInfo);
    record.SetLastSeenAppearance(static_cast<unsigned long>(versionInfo.get(IdxMetadata::VersionMetadata::kDeletedTime)));
    record.SetLastSeenJobId(static_cast<unsigned long>(versionInfo.get(IdxMetadata::VersionMetadata::kDeletedJob)));
    return record;
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::InitializeRestoreProcessor(bool& answered) {
    answered = false;
    m_useRestoreProcessor = true;
    const auto target = TargetOf(m_request);
    std::string dir;
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(
        ClientNameOf(m_request), IndexDirManager::kIndexEngineType, JobIdOf(m_request),
        target.get(databrowse::IndexTarget::kRestoreVectorDir), dir, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string subfolder =
        m_request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kRestoreVectorSubfolder);
    if (!subfolder.empty()) dir = KeskPath::Append(dir, subfolder);
    err = m_restoreProcessor.Initialize(m_request, &m_responseHandler, m_browseJobInfo, dir, answered);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!answered) return KeskError();
    err = m_restoreProcessor.SendRestoreResultCacheInfo(&m_responseHandler);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::InitializeSortCacheForRestore() {
    const std::string clientName = ClientNameOf(m_request);
    IndexDirManager* dirs = IndexDirManager::Instance();
    KeskError err = dirs->Initialize(clientName, IndexDirManager::kIndexEngineType);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string tempDir;
    err = dirs->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempDir, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_restoreSortCacheOpen) return KeskError();
    // A cache that did not start stays unopened: marked open, every record would fail to store.
    const int initialized = m_restoreSortCache.Initialize(kRestoreKeyParts, sizeof(RestoreRecord), SessionIdOf(m_request),
                                                          tempDir, true, true, nullptr);
    if (initialized != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Initialize sort cache, ret [%d]", initialized);
    }
    m_restoreSortCacheOpen = true;
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::StoreRestoreRecord(KeskCRef<BrowseData> item, std::string& componentKey) {
    const std::string& ownKey = item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kComponentKey);
    if (!ownKey.empty()) componentKey = ownKey;
    auto [entry, added] = m_componentIndexes.emplace(componentKey, m_lastComponentIndex + 1);
    if (added) ++m_lastComponentIndex;
    const RestoreRecord record = RecordOf(item, entry->second);

    m_restoreSortCache.PrepareKey();
    m_restoreSortCache.AddFieldToKey(static_cast<uint32_t>(record.GetAfileId()));
    m_restoreSortCache.AddFieldToKey(static_cast<uint64_t>(record.GetAfileOffset()));
    m_restoreSortCache.AddFieldToKey(static_cast<uint32_t>(record.GetOrbinId()));
    (void)m_restoreSortCache.FinishKey();  // the key is stored as built either way
    const int stored = m_restoreSortCache.StoreCurrentKeywithVal(&record);
    if (stored != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to add to sorter with error [%d] for afileId [%llu] offset [%llu]",
                                       stored, static_cast<unsigned long long>(record.GetAfileId()),
                                       static_cast<unsigned long long>(record.GetAfileOffset()));
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::CloseRestoreSortCache(BrowseResponseHandler& handler) {
    ResponseSortProgressCallback progress;
    progress.setResponseHandler(&handler);
    m_restoreSortCache.setPRogressCallBack(&progress);
    CStopWatch watch;
    watch.start();
    const int closed = m_restoreSortCache.Close(true);
    m_restoreSortCache.setPRogressCallBack(nullptr);  // the callback goes with this call
    watch.stop();
    if (closed != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to Close Sort Cache");
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Time taken to sort the result is [%f] secs",
                      watch.seconds());
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SendPredictionResults(BrowseRequest* request, BrowseResponseHandler& handler) {
    if (!m_restoreSortCacheOpen) return KeskError();
    KeskError err = CloseRestoreSortCache(handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string queryId = FirstDataQueryIdOf(*request);
    databrowse::LogicalMedia media;
    RestoreRecord record;
    // The sends of the media are not checked: a requester that is gone fails the flush below.
    for (int got = m_restoreSortCache.GetFirstVal(0, 0, static_cast<void*>(&record)); got == 0;
         got = m_restoreSortCache.GetNextVal(0, static_cast<void*>(&record))) {
        (void)handler.HandlePredictionResult(queryId, record.GetAfileId(), record.GetOrbinId(), media);
    }
    if (media.has(databrowse::LogicalMedia::kMediaAfileId)) (void)handler.SendPredictionResult(queryId, media);
    err = handler.FlushAll();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SortAndCreateRestoreVector(BrowseRequest* request,
                                                                     BrowseResponseHandler& handler) {
    if (!m_restoreSortCacheOpen) {
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "No data is qualified for the browse request");
        (void)handler.SendEndResponse();  // a requester that is gone is told nothing more
        return KeskError();
    }
    KeskError err = CloseRestoreSortCache(handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::unique_ptr<IdxCTreeApp> app = MakeVectorApp(*request, "", err);
    if (!app) return err;
    Indexing::RestoreVectorInfo info;
    info.set(Indexing::RestoreVectorInfo::kJob, std::to_string(JobIdOf(*request)));
    std::string dir;
    err = VectorDirOf(*request, true, dir);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = app->CreateRestoreVector(&m_restoreSortCache, dir, &info, &handler,
                                   TargetOf(*request).get(databrowse::IndexTarget::kExtendedOptions), &m_componentIndexes);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SendResultFromRestoreVector(BrowseRequest* request,
                                                                      BrowseResponseHandler& handler) {
    KeskError err;
    std::unique_ptr<IdxCTreeApp> app = MakeVectorApp(*request, " ", err);
    if (!app) return err;
    std::string dir;
    err = VectorDirOf(*request, false, dir);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!KeskPath::Exists(dir)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not find Restore result cache at [%s]", dir.c_str());
    }
    bool sent = false;
    return app->SendResultsFromRestVector(&handler, dir, sent);
}

}  // namespace I2
