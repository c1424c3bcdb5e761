// List media: the media (archive files) a restore of the request's selection will read, as
// prediction results, so that they can be made ready before the restore runs. Three forms:
//   - a synthetic-full job's request is answered from the header of the restore vector the
//     synthetic full prepared, one medium per archive file;
//   - a part of a fan-out sends every qualifying version as a full item under the query id "0",
//     and the merging side lists the media;
//   - any other request puts one restore record per qualifying version (volumes and container
//     files: one per extent) into a sort cache keyed by archive-file number, installation and
//     offset, and the response handler folds the records, in key order, into media.
// At most one version per node is listed: the newest that is valid and qualified, as a restore
// of the same selection reads it.
#include <sys/stat.h>

#include <map>
#include <memory>

#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "core/VersionFilters.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/ResultSet.h"
#include "indexdb/TVarlenSortCache.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/BrowseEnums.h"
#include "messages/DaxMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/MessageClasses.h"
#include "qualify/AclChecks.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "results/BrowseInfo.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

// The job type of a synthetic full, whose media come from its restore vector.
constexpr uint32_t kSyntheticFullJobType = 8;
// The browse error code of the answer to a synthetic full whose vector is not ready yet.
constexpr int kPreparationInProgressCode = 1;
// Media listed from a restore vector's header carry this flag.
constexpr int64_t kVectorMediaFlags = 8;
// The fan-out form and the extent routines answer under this query id.
constexpr const char* kFanOutQueryId = "0";

// The id of the request's last data query; empty without one.
std::string LastDataQueryId(const BrowseRequest& request) {
    std::string queryId;
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (static_cast<uint32_t>(query.get(databrowse::Query::kKind)) == databrowse::QUERY_KIND_DATA) {
            queryId = query.get(databrowse::Query::kQueryId);
        }
    }
    return queryId;
}

// The extent size of a block-level volume, kept in its metadata's serialized device record. An
// unreadable record leaves 0, which the extent routine refuses.
KeskError VolumeExtentSize(FSView* view, const VersionTableCursor& version, uint64_t& extentSize) {
    IdxMetadata::IdxMetaData metadata;
    KeskError err = FSAppResponseFormatter::ReadVersionMetadata(view, version.GetVersionId(), metadata);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string& serialized =
        metadata.get(IdxMetadata::IdxMetaData::kBlockLevel).get(IdxMetadata::BlockLevelMetadata::kBlockBackupDevice);
    Dax::BlockBackupDevice device;
    (void)device.UnserializeBinary(serialized.data(), serialized.size());  // left empty when it does not read
    extentSize = static_cast<uint64_t>(device.get(Dax::BlockBackupDevice::kExtentSize));
    return KeskError();
}

KeskError NodePath(FSView* view, const VersionTableCursor& version, std::string& path) {
    if (!view->GetPathForDir(version.GetNodeId(), path)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get path of Directory Node [%d]",
                                       static_cast<int>(version.GetNodeId()));
    }
    return KeskError();
}

// What both the fan-out and the sorted form walk: the evaluated query on the view, one version per node.
struct ListMediaWalk {
    ListMediaWalk(IdxFSApp& app, EvDebug& logger, BrowseRequest& request, BrowseResponseHandler* handler,
                  VersionFilters_t& filters)
        : app(app),
          logger(logger),
          request(request),
          handler(handler),
          filters(filters),
          access(AclChecker(logger, app.getAppType(), app.getDelimiter()), request) {}

    IdxFSApp& app;
    EvDebug& logger;
    BrowseRequest& request;
    BrowseResponseHandler* handler;
    VersionFilters_t& filters;
    RequesterAccess access;
    FSView* view = nullptr;
    ResultSet result;
    NVersionFilter oneVersionPerNode;
    std::unique_ptr<FSAppResponseFormatter> formatter;
    bool volumeLevel = false;
    std::map<BinGuidStr_t, Utils::BitMappedValue> containerBitmaps;
};

bool ListMediaIsVolume(const ListMediaWalk& walk, const VersionTableCursor& version,
                       const ArchiveFileTableCursor* afile) {
    if (!walk.volumeLevel || (version.GetFlags() & VersionFlags::kBlockLevelVolume) == 0) return false;
    if (afile == nullptr) return false;
    return (afile->GetFlags() & kAfileFlagSnapshot) == 0 || (afile->GetFlags() & kAfileFlagSnapshotVolumeExtents) != 0;
}

// Expands a kept volume version into its extents: into the sorter, or (without one) sent as items.
KeskError ListVolumeExtents(ListMediaWalk& walk, VersionTableCursor& version, TVarlenSortCache* sorter) {
    std::string path;
    KeskError err = NodePath(walk.view, version, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    uint64_t extentSize = 0;
    err = VolumeExtentSize(walk.view, version, extentSize);
    if (err.IsError()) return err.Push(IDX_HERE);
    unsigned int count = 0;
    std::string componentId;
    err = walk.app.RestoreExtentsForVolume(path, walk.request, walk.filters, walk.handler, nullptr, count, componentId,
                                           extentSize, sorter);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Hands each kept version, newest first per node, with its archive-file row (null when there is
// none) to visit; an error of visit ends the walk.
template <class Visit>
KeskError ForEachKeptVersion(ListMediaWalk& walk, Visit visit) {
    ArchiveFileTable* afiles = walk.view->GetCommonView()->GetArchiveFileTable();
    // The item's newest valid version decides it, as in a browse: an older one never stands in for
    // a version the requester may not see. A listing does not look at the quit flag.
    AppVersionRules rules(walk.app);
    NewestVersionStages stages(rules, walk.filters, walk.oneVersionPerNode, nullptr, &walk.access);
    VersionWalk versions(walk.logger, {&stages.onePlace, &stages.valid, &stages.takePlace, &stages.qualified});
    VersionTableIterator iterator;
    iterator.SetNewestFirst(true);
    KeskError err = versions.Walk(walk.view, iterator, &walk.result, [&](VersionTableCursor& version) {
        ArchiveFileTableCursor* afile = afiles->SearchByAfileId(version.GetAfileId(), kCompareExact);
        return visit(version, afile->IsOK() ? afile : nullptr);
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError ListMediaFanOut(ListMediaWalk& walk) {
    if (walk.handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    return ForEachKeptVersion(walk, [&](VersionTableCursor& version, ArchiveFileTableCursor* afile) -> KeskError {
        if (ListMediaIsVolume(walk, version, afile)) return ListVolumeExtents(walk, version, nullptr);
        databrowse::BrowseData item;
        (void)walk.formatter->FormResponseItem(walk.view, version, item);  // an item formed in part still names its media
        if ((version.GetFlags() & VersionFlags::kContainer) != 0) {
            item.set(databrowse::BrowseData::kSize, 0);
            bool extentsSent = false;
            KeskError err = walk.app.QualifyExtentsForContainerFile(walk.view, version, walk.request, walk.filters,
                                                                    extentsSent, walk.handler, walk.containerBitmaps, 0,
                                                                    nullptr, nullptr, kFanOutQueryId);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        (void)walk.handler->HandleDataQueryResult(kFanOutQueryId, item);  // the merging side sees what arrived
        return KeskError();
    });
}

KeskError ListMediaSorted(ListMediaWalk& walk, const std::string& sessionId, const std::string& clientName,
                          const std::string& queryId) {
    if (walk.handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const char* caller = walk.logger.CallerName(__PRETTY_FUNCTION__);
    IndexDirManager* dirs = IndexDirManager::Instance();
    KeskError err = dirs->Initialize(clientName, IndexDirManager::kIndexEngineType);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string tempDir;
    (void)dirs->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempDir, true);  // a store fails below
    TVarlenSortCache sorter;
    (void)sorter.Initialize(3, sizeof(RestoreRecord), sessionId, tempDir, true, true, nullptr);  // as above

    err = ForEachKeptVersion(walk, [&](VersionTableCursor& version, ArchiveFileTableCursor* afile) -> KeskError {
        if (afile == nullptr) {
            // Without its archive file a version names no medium; the others are still listed.
            walk.logger.DebugLvl(2, caller, "Archive file [%u] of version [%llu] not found, version skipped",
                                 version.GetAfileId(), static_cast<unsigned long long>(version.GetVersionId()));
            return KeskError();
        }
        if (ListMediaIsVolume(walk, version, afile)) return ListVolumeExtents(walk, version, &sorter);
        const bool isContainer = (version.GetFlags() & VersionFlags::kContainer) != 0;
        RestoreRecord record;
        record.SetAfileId(afile->GetAfileNumber());
        record.SetAfileOffset(version.GetOffset());
        record.SetOrbinId(Utils::OrbinIdMapper().numberToId(afile->GetOrbinNumber()));
        record.SetAppSize(isContainer ? 0 : version.GetAppSize());
        sorter.AddFieldToKey(static_cast<uint64_t>(record.GetAfileId()));
        sorter.AddFieldToKey(static_cast<uint32_t>(record.GetOrbinId()));
        sorter.AddFieldToKey(static_cast<uint64_t>(record.GetAfileOffset()));
        (void)sorter.FinishKey();  // a key that did not finish is refused by the store below
        const int stored = sorter.StoreCurrentKeywithVal(&record);
        if (stored != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                           "Failed to add to sorter with error [%d] for afileId [%llu] offset [%llu]", stored,
                                           static_cast<unsigned long long>(record.GetAfileId()),
                                           static_cast<unsigned long long>(record.GetAfileOffset()));
        }
        if (!isContainer) return KeskError();
        bool extentsSent = false;
        KeskError qualifyErr =
            walk.app.QualifyExtentsForContainerFile(walk.view, version, walk.request, walk.filters, extentsSent, walk.handler,
                                                    walk.containerBitmaps, 0, nullptr, &sorter, kFanOutQueryId);
        if (qualifyErr.IsError()) return qualifyErr.Push(IDX_HERE);
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    (void)sorter.Close(true);  // a cache that did not sort delivers nothing: the answer is then empty

    databrowse::LogicalMedia medium;
    RestoreRecord record;
    // The sends of the media are not checked: a lost connection ends the request at its end response.
    for (int got = sorter.GetFirstVal(0, 0, static_cast<void*>(&record), false); got == 0;
         got = sorter.GetNextVal(0, static_cast<void*>(&record), false)) {
        (void)walk.handler->HandlePredictionResult(queryId, record.GetAfileId(), record.GetOrbinId(), medium);
    }
    if (medium.has(databrowse::LogicalMedia::kMediaAfileId)) (void)walk.handler->SendPredictionResult(queryId, medium);
    (void)walk.handler->FlushAll();
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::ListMedia(browse_info_t& bi, databrowse::BrowseRequest& req, BrowseResponseHandler* handler,
                              BROWSE_REQ_OPTYPE /*opType*/) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string& sessionId = req.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    SessionCache* cache = nullptr;
    (void)GetCacheForSession(sessionId, BROWSE_OP_LIST_MEDIA, cache, false);  // a missing cache is refused below
    const std::string queryId = LastDataQueryId(req);
    const std::string& clientName = req.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);

    const auto selection = req.get(BrowseRequest::kAdvancedConfig)
                               .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                               .get(databrowse::BrowseAdvancedSettings::kJobSelection);
    const uint64_t selectedJobId = static_cast<uint64_t>(selection.get(databrowse::BrowseJobSelection::kJobId));
    if (selectedJobId != 0 && selection.has(databrowse::BrowseJobSelection::kJobType) &&
        static_cast<uint32_t>(selection.get(databrowse::BrowseJobSelection::kJobType)) == kSyntheticFullJobType) {
        std::string dir;
        // The synthetic full writes the vector; listing its media only reads it.
        KeskError err = IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType,
                                                                  selectedJobId, dir, false);
        if (err.IsError()) return err.Push(IDX_HERE);
        bool valid = false;
        err = Utils::IsRstVectorValid(dir, valid, "");
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!valid) {
            m_logger.DebugLvl(-2, caller,
                              "RestoreVector [%s] is not valid yet. Synthetic Full Job Preparation phase is in progress. "
                              "Please try again later.",
                              dir.c_str());
            if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
            // The requester asks again later; the message is the whole answer.
            (void)handler->SendErrorMessage("Synthetic Full Job Preparation phase is in progress. Please try again later.",
                                            kPreparationInProgressCode);
            return KeskError();
        }
        m_logger.DebugLvl(0, caller, "Reading RestoreVector [%s] to list Media", dir.c_str());
        return ListMediaForAfilesInRestoreVectorHeader(handler, queryId, dir);
    }

    if (cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Session cache not found for session [%s]", sessionId.c_str());
    }
    ListMediaWalk walk(*this, m_logger, req, handler, cache->getVersionFilter());
    const auto dbInfo = BrowseRequestView::TargetOf(req)
                            .get(databrowse::IndexTarget::kIndexDbInfo)
                            .get(databrowse::IndexDBInfo::kDatabaseInfo);
    const std::string& viewName = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string& componentName = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    m_logger.DebugLvl(2, caller, "Launching ListMedia for view [%s] component [%s]", viewName.c_str(),
                      componentName.c_str());
    KeskError err = OpenFsView(viewName, componentName, walk.view);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Every read of the walk on one snapshot of the index.
    IndexReadSnapshot snapshot(walk.view->GetStoreShared());
    err = ParseAndEvaluateQuery(walk.view, bi.queryText, walk.result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    walk.oneVersionPerNode.Initialize(static_cast<uint32_t>(walk.view->GetNumNodes()), 1);
    walk.formatter = GetResponseFormatter(getDelimiter(), req, walk.filters);
    walk.volumeLevel = req.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kVolume) != 0;
    if (BrowseRequestView::TargetOf(req).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kFanOutPart) != 0) {
        return ListMediaFanOut(walk);
    }
    return ListMediaSorted(walk, sessionId, clientName, queryId);
}

KeskError IdxFSApp::ListMediaForAfilesInRestoreVectorHeader(BrowseResponseHandler* handler, const std::string& queryId,
                                                            std::string& vectorDir) {
    RestoreVector vector(vectorDir);
    const std::string headerPath = vector.GetHeaderPath();
    struct stat found {};
    KeskError err = KeskFile::Stat(headerPath, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    Indexing::RestoreVectorInfo info;
    if (vector.ReadHeaderFile(info).IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to read restore vector header xml from file [%s]",
                                       headerPath.c_str());
    }
    const auto entries = info.get(Indexing::RestoreVectorInfo::kAfileEntries);
    if (entries.empty()) return KeskError();
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    for (auto entry : entries) {
        databrowse::LogicalMedia medium;
        // The installation id travels as a signed 32-bit value widened to 64 bits.
        medium.edit(databrowse::LogicalMedia::kMediaInstallation)
            .set(KeskEntities::InstallationEntity::kInstallationId,
                 static_cast<int32_t>(entry.get(Indexing::RestoreVectorHeader::kInstallationId)));
        medium.set(databrowse::LogicalMedia::kFlags, kVectorMediaFlags);
        medium.set(databrowse::LogicalMedia::kMediaAfileId, entry.get(Indexing::RestoreVectorHeader::kAfileEntryId));
        medium.set(databrowse::LogicalMedia::kMediaValue4, 0);
        medium.set(databrowse::LogicalMedia::kMediaValue5, 0);
        medium.set(databrowse::LogicalMedia::kMediaValue6, 0);
        err = handler->SendPredictionResult(queryId, medium);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
