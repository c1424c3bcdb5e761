// All versions of an item: its query evaluated on one view, the qualified versions numbered in
// result order (1 the first, every one of them, so that a versions path reaches any), and the
// selected ones, at most 255 per answer, answered as browse items (operation 4, one page of them),
// handed to the restore processor with their data location fixed up (operation 5), or folded into
// the media prediction (operation 13).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qualify/AclChecks.h"
#include "base/BitMappedValue.h"
#include "base/CExtendedOptions.h"
#include "base/IdxUtils.h"
#include "qualify/AclChecks.h"
#include "qualify/VersionLocations.h"
#include "core/BinGuidStr.h"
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
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/BrowseInfo.h"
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

// Which selected versions an answer of operation 4 hands on: the page of its first data query, in
// result order when the query's sort order flag is set and newest first when it is clear, and
// the count of every selected version under its first count query. A request without a data
// query (and operations 5 and 13, whose data query only names the prediction) gets the first
// kMaxVersions in result order.
struct VersionsPage {
    uint32_t start = 0;
    uint32_t count = kMaxVersions;
    bool newestFirst = false;
    std::string countQueryId;  // empty: no count asked
};

VersionsPage PageOf(databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation) {
    VersionsPage page;
    if (operation != BROWSE_OP_ALL_VERSIONS) return page;
    bool paged = false;
    for (auto query : request.get(databrowse::BrowseRequest::kQueries)) {
        const int64_t kind = query.get(databrowse::Query::kKind);
        if (kind == databrowse::QUERY_KIND_DATA && !paged) {
            paged = true;
            const auto data = query.get(databrowse::Query::kDataParam);
            const auto paging = data.get(databrowse::DataParam::kPaging);
            page.start = BrowseRequestView::PageStartOf(paging);
            const uint32_t count = BrowseRequestView::PageCountOf(paging);
            // No size given is the largest page; no page is larger.
            page.count = count == 0 ? kMaxVersions : std::min<uint32_t>(count, kMaxVersions);
            page.newestFirst = data.get(databrowse::DataParam::kSortParam).get(databrowse::SortParam::kOrder) == 0;
        } else if (kind == databrowse::QUERY_KIND_AGGREGATE && page.countQueryId.empty() &&
                   query.get(databrowse::Query::kAggregateParam).get(databrowse::AggregateParam::kAggregateType) ==
                       databrowse::AGGR_TYPE_COUNT) {
            page.countQueryId = query.get(databrowse::Query::kQueryId);
        }
    }
    return page;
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

    // The qualified versions in result order: version n is qualified[n - 1].
    std::vector<uint64_t> qualified;
    AppVersionRules rules(*this);
    VersionValidity valid(rules, filters);
    QualifiedVersion seen(rules, filters, &access);
    EachFate<FSView, VersionTableCursor> hidden([&](VersionTableCursor& version, const WalkFate& fate) {
        if (fate.refusedBy != &seen) return;
        m_logger.DebugLvl(3, caller, "Skipping unqualified Version [%llu]",
                          static_cast<unsigned long long>(version.GetVersionId()));
    });
    VersionWalk walk(m_logger, {&valid, &seen, &hidden});
    const auto keep = [&qualified](VersionTableCursor& admitted) {
        qualified.push_back(admitted.GetVersionId());
        return KeskError();
    };
    uint64_t previousId = 0;
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    for (uint64_t versionId : versionIds) {
        if (versionId == previousId) continue;
        previousId = versionId;
        table->Search(*version, VersionTable::kById, {versionId}, kCompareExact);
        if (!version->IsOK()) continue;
        err = walk.Offer(view, *version, keep);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    std::vector<uint64_t> selected;
    for (uint64_t number = 1; number <= qualified.size(); ++number) {
        if (wantedNumbers.empty() || std::find(wantedNumbers.begin(), wantedNumbers.end(), number) != wantedNumbers.end()) {
            selected.push_back(number);
        }
    }
    const VersionsPage page = PageOf(request, operation);
    if (page.newestFirst) std::reverse(selected.begin(), selected.end());
    const size_t first = std::min<size_t>(page.start, selected.size());
    const size_t last = first + std::min<size_t>(std::min<size_t>(page.count, state.perItemVersions), selected.size() - first);
    if (selected.size() - first > last - first) {
        m_logger.DebugLvl(-1, caller, "Selected Versions [%zu], Max Versions [%u]", selected.size(),
                          static_cast<unsigned>(state.perItemVersions));
    }

    // A part of a fan-out hands its selected versions on as items: the fan-out predicts the media
    // once, over every part, and could not read a medium predicted here.
    const bool isFanOutPart =
        BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kFanOutPart) != 0;
    databrowse::LogicalMedia media;
    for (size_t at = first; at < last; ++at) {
        const uint64_t number = selected[at];
        table->Search(*version, VersionTable::kById, {qualified[number - 1]}, kCompareExact);
        if (!version->IsOK()) continue;  // read on the same snapshot a moment ago: not to be met
        BrowseData item;
        if (numberItems) item.set(BrowseData::kVersion, static_cast<int64_t>(number));
        err = formatter->FormResponseItem(view, *version, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (operation == BROWSE_OP_ALL_VERSIONS_ALT && isFanOutPart) {
            err = handler->HandleDataQueryResult(RestoreResultProcessor::kQueryId, std::move(item));
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (operation == BROWSE_OP_ALL_VERSIONS_ALT) {
            const auto advanced = item.get(BrowseData::kAdvanced);
            err = handler->HandlePredictionResult(
                predictionQueryId, static_cast<uint64_t>(advanced.get(BrowseDataAdvanced::kAfileNumber)),
                static_cast<uint32_t>(advanced.get(BrowseDataAdvanced::kInstallation)
                                          .get(KeskEntities::InstallationEntity::kInstallationId)),
                media);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (operation == BROWSE_OP_RESTORE_ALL_VERSIONS) {
            err = RestoreOneVersion(*this, m_logger, view, *version, item, request, filters, handler,
                                    static_cast<uint32_t>(number), restoreProcessor);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else {
            err = handler->HandleDataQueryResult("0", std::move(item));
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    if (!page.countQueryId.empty()) {
        // The count tells a requester how many pages there are.
        databrowse::AggregateResult count;
        count.set(databrowse::AggregateResult::kValue, static_cast<int64_t>(selected.size()));
        err = handler->HandleAggregateQueryResult(page.countQueryId, count);
        if (err.IsError()) return err.Push(IDX_HERE);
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
    m_logger.DebugLvl(3, caller, "[%zu] Versions qualified", qualified.size());
    return KeskError();
}

}  // namespace I2
