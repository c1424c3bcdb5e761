// All versions of an item: its query evaluated on one view, the qualified versions numbered in
// result order (at most 255), and the selected ones answered as browse items (operation 4), handed
// to the restore processor with their data location fixed up (operation 5), or folded into the
// media prediction (operation 13).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browse/AclChecks.h"
#include "base/BitMappedValue.h"
#include "base/CExtendedOptions.h"
#include "base/IdxUtils.h"
#include "browse/AclChecks.h"
#include "browse/VersionLocations.h"
#include "core/BinGuidStr.h"
#include "core/BrowseInfo.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"
#include "results/FSAppResponseFormatter.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;

constexpr uint8_t kMaxVersions = 255;

// The id of the last data query (type 0) of the request: the prediction is answered under it.
std::string PredictionQueryId(databrowse::BrowseRequest& request) {
    std::string id;
    for (auto query : request.get(databrowse::BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) == databrowse::QUERY_KIND_DATA) id = query.get(databrowse::Query::kQueryId);
    }
    return id;
}

// Writes where the data of the version lies into the item's archive details.
KeskError WriteDataLocation(FSView* view, const VersionTableCursor& version, BrowseData& item) {
    ArchiveFileTable* afiles = view->GetCommonView()->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = afiles->NewCursor();
    afiles->Search(*afile, ArchiveFileTable::kById, {version.GetAfileId()}, kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]",
                                       static_cast<int>(version.GetAfileId()));
    }
    auto advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afile->GetAfileNumber()));
    advanced.set(BrowseDataAdvanced::kAfileGroup, static_cast<int64_t>(afile->GetGroup()));
    advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(version.GetOffset()));
    return KeskError();
}

// A stub is restored from where its data lies: its own archive file when a data location is
// recorded for it (the item then no longer says its data lies elsewhere), else, for a large
// file's stub, the version holding its data (dataVersion, which the restore goes on with).
KeskError FixStubDataLocation(EvDebug& logger, FSView* view, VersionTableCursor& version, BrowseData& item,
                              std::unique_ptr<VersionTableCursor>& dataVersion) {
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    const unsigned long long versionId = version.GetVersionId();
    LocationFilters anyAfile(nullptr);
    anyAfile.validityCheck = true;
    anyAfile.stubLookup = true;
    if (VersionLocations::HasValidLocationRecord(view, version, anyAfile)) {
        KeskError err = WriteDataLocation(view, version, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        auto advanced = item.edit(BrowseData::kAdvanced);
        advanced.set(BrowseDataAdvanced::kRestoreFlags,
                     advanced.get(BrowseDataAdvanced::kRestoreFlags) & ~kRestoreStub);
        logger.DebugLvl(3, caller, "Data location for stub %llu afile [%llu] offset [%llu]", versionId,
                        static_cast<unsigned long long>(advanced.get(BrowseDataAdvanced::kAfileNumber)),
                        static_cast<unsigned long long>(version.GetOffset()));
        return KeskError();
    }
    StubTable* stubs = view->GetStubTable();
    std::unique_ptr<StubTableCursor> stub = stubs->NewCursor();
    stubs->Search(*stub, StubTable::kByVersion, {version.GetVersionId()}, kCompareExact);
    if (!stub->IsOK()) {
        logger.Debug(caller, "No valid data location record found for stub's version id [%llu]", versionId);
        return KeskError();
    }
    if (stub->GetStubType() != kStubLargeFile) return KeskError();
    logger.DebugLvl(3, caller, "Direct lookup in version table is required for large file stub version id=[%llu]",
                    versionId);
    VersionTable* versions = view->GetVersionTable();
    dataVersion = versions->NewCursor();
    const std::string& dataGuid = stub->GetDataGuid();
    versions->SearchByVersionGuid(*dataVersion, dataGuid);
    // The stub is of no use without the version holding its data.
    if (!dataVersion->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find data version for large file stub [%llu]",
                                       versionId);
    }
    KeskError err = WriteDataLocation(view, *dataVersion, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Operation 5, one selected item: its data location fixed up for a stub, the extents of a
// container file qualified, then the item handed to the restore processor.
KeskError RestoreOneVersion(IdxFSApp& app, EvDebug& logger, FSView* view, VersionTableCursor& version,
                            BrowseData& item, databrowse::BrowseRequest& request, VersionFilters_t& filters,
                            BrowseResponseHandler* handler, uint32_t versionNumber,
                            RestoreResultProcessor* processor) {
    std::unique_ptr<VersionTableCursor> dataVersion;
    if ((version.GetFlags() & VersionFlags::kStubMarks) != 0) {
        KeskError err = FixStubDataLocation(logger, view, version, item, dataVersion);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    VersionTableCursor& restored = dataVersion ? *dataVersion : version;
    if ((restored.GetFlags() & VersionFlags::kContainer) != 0) {
        bool qualified = false;
        std::map<BinGuidStr_t, Utils::BitMappedValue> noAfiles;
        KeskError err = app.QualifyExtentsForContainerFile(view, restored, request, filters, qualified, handler,
                                                           noAfiles, versionNumber, processor, nullptr, "0");
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    KeskError err = processor->ProcessResult(item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::ViewAllVersions(browse_info_t& state, databrowse::BrowseRequest& request,
                                    BrowseResponseHandler* handler, BROWSE_REQ_OPTYPE operation,
                                    RestoreResultProcessor* restoreProcessor) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string& sessionId = request.get(databrowse::BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    SessionCache* cache = nullptr;
    if (GetCacheForSession(sessionId, BROWSE_OP_FIND, cache, false) < 0 || cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    VersionFilters_t& filters = cache->getVersionFilter();
    const std::string predictionQueryId = PredictionQueryId(request);
    if (operation == BROWSE_OP_RESTORE_ALL_VERSIONS && restoreProcessor == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }

    const auto dbInfo = BrowseRequestView::TargetOf(request)
                            .get(databrowse::IndexTarget::kIndexDbInfo)
                            .get(databrowse::IndexDBInfo::kDatabaseInfo);
    std::string viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    FSView* view = nullptr;
    KeskError err = OpenFsView(viewId, dbInfo.get(databrowse::DatabaseInfo::kComponent), view);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Every read on one snapshot of the index.
    IndexReadSnapshot snapshot(view->GetStoreShared());
    state.perItemVersions = kMaxVersions;

    std::vector<uint64_t> wantedNumbers;
    for (auto path : request.get(databrowse::BrowseRequest::kPaths)) {
        const std::string& text = path.get(databrowse::BrowsePath::kPath);
        if (isVersionsPath(text, &wantedNumbers)) continue;
        // The term of the path looked at: a versions path before it must not make the query look
        // for another path.
        state.queryText = "l_path:\"" + Utils::EscapePath(Utils::FixPath(text, getDelimiter()), toEscapeItems) + "\"";
    }

    ResultSet versionIds;
    QueryResult result(&versionIds);
    err = ParseAndEvaluateQuery(view, state.queryText, result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    if (IsLinkView(viewId) && !result.GetMissingPaths().empty()) {
        m_logger.DebugLvl(-1, caller, "Probably looking for BrowseViewLinks as the viewId is [%s]", viewId.c_str());
        std::set<std::string> missing = result.GetMissingPaths();
        return CheckAndResolveBrowseViewLinks(missing, request, handler, view, cache, restoreProcessor);
    }

    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);
    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    // Deleted versions are versions too; the session's later requests see them as well.
    filters.showDeleted = true;
    const bool numberItems =
        CExtendedOptions(BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kExtendedOptions))
            .getOptionAsUInt("SkipAppendingVersion") == 0;
    if (handler == nullptr && operation != BROWSE_OP_RESTORE_ALL_VERSIONS) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }

    databrowse::LogicalMedia media;
    uint32_t number = 1;
    uint64_t previousId = 0;
    long qualifiedCount = 0;
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    for (uint64_t versionId : versionIds) {
        if (versionId == previousId) continue;
        previousId = versionId;
        table->Search(*version, VersionTable::kById, {versionId}, kCompareExact);
        if (!version->IsOK() || !IsValidVersion(view, *version, filters)) continue;
        if (!IsVersionQualified(view, *version, filters, access)) {
            m_logger.DebugLvl(3, caller, "Skipping unqualified Version [%llu]", static_cast<unsigned long long>(versionId));
            continue;
        }
        if (number > state.perItemVersions) {
            m_logger.DebugLvl(-1, caller, "Selected Versions [%u], Max Versions [%u]", number - 1,
                              static_cast<unsigned>(state.perItemVersions));
            break;
        }
        ++qualifiedCount;
        const bool selected = wantedNumbers.empty() ||
                              std::find(wantedNumbers.begin(), wantedNumbers.end(), uint64_t{number}) != wantedNumbers.end();
        if (selected) {
            BrowseData item;
            if (numberItems) item.set(BrowseData::kVersion, static_cast<int64_t>(number));
            err = formatter->FormResponseItem(view, *version, item);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (operation == BROWSE_OP_ALL_VERSIONS_ALT) {
                const auto advanced = item.get(BrowseData::kAdvanced);
                err = handler->HandlePredictionResult(
                    predictionQueryId, static_cast<uint64_t>(advanced.get(BrowseDataAdvanced::kAfileNumber)),
                    static_cast<uint32_t>(advanced.get(BrowseDataAdvanced::kInstallation)
                                              .get(KeskEntities::InstallationEntity::kInstallationId)),
                    media);
                if (err.IsError()) return err.Push(IDX_HERE);
            } else if (operation == BROWSE_OP_RESTORE_ALL_VERSIONS) {
                err = RestoreOneVersion(*this, m_logger, view, *version, item, request, filters, handler, number,
                                        restoreProcessor);
                if (err.IsError()) return err.Push(IDX_HERE);
            } else {
                err = handler->HandleDataQueryResult("0", std::move(item));
                if (err.IsError()) return err.Push(IDX_HERE);
            }
        }
        ++number;
    }

    if (media.has(databrowse::LogicalMedia::kMediaAfileId)) {
        // A prediction the requester never got is a failed one.
        err = handler->SendPredictionResult(predictionQueryId, media);
        if (err.IsSuccess()) err = handler->FlushAll();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (operation == BROWSE_OP_RESTORE_ALL_VERSIONS) {
        err = restoreProcessor->Finalize();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(3, caller, "[%ld] Versions qualified", qualifiedCount);
    return KeskError();
}

}  // namespace I2
