// The reference copy: every version of one view and component that the request's data query
// matches and a copy of the backed-up data must carry, sent as full browse items under the data
// query's id; the data behind stubs; the extents of container files; and, unless the request asks
// for a flat item list, the newest version of every ancestor folder of what was sent, level by
// level, so that the copy can rebuild the folder tree.
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/BitMappedValue.h"
#include "base/Clock.h"
#include "base/Periods.h"
#include "qualify/VersionLocations.h"
#include "qualify/AclChecks.h"
#include "core/BinGuidStr.h"
#include "core/BrowseRequestView.h"
#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/BrowseInfo.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"
#include "restore/StubDataFilters.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

constexpr const char* kSystemStateView = "[System State]";
constexpr const char* kRetentionSubquery = "retention-subquery";
constexpr const char* kEveryFile = "(filename:*)";

// The id of the first data query that is not a retention sub-query; false when there is none.
bool ChooseDataQuery(BrowseRequest& request, std::string& queryId) {
    for (auto query : request.get(BrowseRequest::kQueries)) {
        const std::string id = query.get(databrowse::Query::kQueryId);
        if (id.find(kRetentionSubquery) != std::string::npos) continue;
        if (static_cast<uint32_t>(query.get(databrowse::Query::kKind)) != databrowse::QUERY_KIND_DATA) continue;
        queryId = id;
        return true;
    }
    return false;
}

bool HasAfile(FSView* view, uint32_t afileId) {
    return view->GetCommonView()->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact)->IsOK();
}

// When and in which job a deleted version was found deleted (its death image).
struct Deletion {
    bool deleted = false;
    int64_t time = 0;
    int64_t jobId = 0;

    void WriteInto(BrowseData& item) const {
        if (!deleted) return;
        auto info = item.edit(BrowseData::kAdvanced)
                        .edit(BrowseDataAdvanced::kMetadata)
                        .edit(IdxMetadata::IdxMetaData::kVersionInfo);
        info.set(IdxMetadata::VersionMetadata::kDeletedTime, time);
        info.set(IdxMetadata::VersionMetadata::kDeletedJob, jobId);
    }
};

}  // namespace

// One reference copy: what the scan needs beyond the request, and what it gathers for the passes
// after it.
struct IdxFSApp::ReferenceCopyScan {
    // Sends an item of this operation under the data query's id. What the handler does with it is
    // its own affair: it reports a failed send at its flush.
    void Send(BrowseData& item) {
        item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kCopyItem, 1);
        if (handler != nullptr) (void)handler->HandleDataQueryResult(queryId, item);
    }

    FSView* view = nullptr;
    VersionFilters_t* filters = nullptr;
    VersionFilters_t listFilters{false};  // an item list's own (see ReferenceCopy)
    std::unique_ptr<RequesterAccess> access;
    BrowseResponseHandler* handler = nullptr;
    std::unique_ptr<FSAppResponseFormatter> formatter;
    std::string queryId;
    bool flatItemList = false;
    uint64_t toTime = UINT64_MAX;
    std::vector<StubDataVersionGuid> stubDataVersions;
    VersionFilters_t stubFilters{false};
    bool stubFiltersFilled = false;
    std::map<BinGuidStr_t, Utils::BitMappedValue> extentMap;
    std::set<uint32_t> nextParents;
    uint32_t processed = 0;
    time_t start = 0;
    time_t lastTick = 0;
};

KeskError IdxFSApp::ReferenceCopy(browse_info_t& state, BrowseRequest& request, BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    SessionCache* cache = nullptr;
    // The dispatch made the cache; without it there are no filters to copy by.
    if (GetCacheForSession(sessionId, BROWSE_OP_FIND, cache, false) < 0 || cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Session cache not found for session [%s]", sessionId.c_str());
    }
    ReferenceCopyScan scan;
    scan.filters = &cache->getVersionFilter();
    scan.handler = handler;

    const auto dbInfo = BrowseRequestView::TargetOf(request)
                            .get(databrowse::IndexTarget::kIndexDbInfo)
                            .get(databrowse::IndexDBInfo::kDatabaseInfo);
    const std::string viewName = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentName = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    // A copy never carries the system state's items.
    if (viewName == kSystemStateView) {
        if (handler != nullptr) (void)handler->FlushAll();  // nothing was sent that could be lost
        return KeskError();
    }
    m_logger.DebugLvl(2, caller, "Launching find for view [%s] component [%s]", viewName.c_str(),
                      componentName.c_str());

    const auto options = request.get(BrowseRequest::kOptions);
    scan.flatItemList = options.get(BrowseOptions::kFlatList) != 0;
    if (scan.flatItemList) {
        // An item list reads with filters of its own form (its archive files alone, so that a
        // deleted version is listed with its deletion), whatever request of its session filled
        // the session's: it answers as it would as the session's first request.
        KeskError filled = FillVersionFilters(request, scan.listFilters);
        if (filled.IsError()) return filled.Push(IDX_HERE);
        scan.filters = &scan.listFilters;
    }
    if (scan.flatItemList && state.queryText.empty()) state.queryText = kEveryFile;
    if (!ChooseDataQuery(request, scan.queryId)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "UNEXPECTED ERROR: No Data query found in reference copy browse request.");
    }

    KeskError err = OpenFsView(viewName, componentName, scan.view);
    if (err.IsError()) return err.Push(IDX_HERE);
    ResultSet found;
    err = ParseAndEvaluateQuery(scan.view, state.queryText, found, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);

    scan.formatter = GetResponseFormatter(getDelimiter(), request, *scan.filters);
    if (!scan.formatter) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get response formatter");
    scan.start = Utils::Clock::Now();
    scan.toTime = BrowseRequestView::ToTimeBoundOf(request);
    const bool ignoreFromTime = options.has(BrowseOptions::kIgnoreFromTime) && options.get(BrowseOptions::kIgnoreFromTime) != 0;
    // The from-time is kept as a signed 32-bit value; widened with its sign, a negative one lets
    // nothing through.
    const uint64_t fromTime = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(scan.filters->fromTime)));

    scan.access = std::make_unique<RequesterAccess>(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    AppVersionRules rules(*this);
    EachRow<FSView, VersionTableCursor> settle([&](VersionTableCursor&) {
        scan.filters->skipFakeVersions = true;
        scan.filters->skipPseudoVersions = true;
    });
    VersionValidity valid(rules, *scan.filters);
    QualifiedVersion qualified(rules, *scan.filters, scan.access.get());
    MatchesCriteria matches(rules, &state.criteriaValues);
    VersionWalk copyWalk(m_logger, {&settle, &valid, &qualified, &matches});
    VersionTableIterator iterator;
    err = copyWalk.Walk(scan.view, iterator, &found, [&](VersionTableCursor& version) -> KeskError {
        if (!HasAfile(scan.view, version.GetAfileId())) return KeskError();
        if (!ignoreFromTime && version.GetOrderBy() < fromTime) {
            m_logger.DebugLvl(4, caller, "Skipping version id [%llu] afile [%d] as backuptime is not in time range ",
                              static_cast<unsigned long long>(version.GetVersionId()),
                              static_cast<int>(version.GetAfileId()));
            return KeskError();
        }
        bool emitted = false;
        KeskError copied = CopyVersion(scan, request, version, emitted);
        if (copied.IsError()) return copied.Push(IDX_HERE);
        if (!emitted) return KeskError();
        copied = CountCopyItem(scan);
        if (copied.IsError()) return copied.Push(IDX_HERE);
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);

    if (!scan.stubDataVersions.empty()) {
        err = RestoreStubs(scan.view, request, handler, scan.formatter.get(), scan.stubDataVersions, scan.stubFilters,
                           scan.extentMap, nullptr, &scan.queryId);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = RestoreStubsFromOtherComponentsForLargeFiles(scan.view, request, handler, scan.formatter.get(),
                                                           scan.stubDataVersions, scan.stubFilters, scan.extentMap,
                                                           nullptr, &scan.queryId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (!scan.flatItemList) {
        err = CopyAncestors(scan);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (handler != nullptr) (void)handler->FlushAll();  // what it could not send, it reported itself
    return KeskError();
}

KeskError IdxFSApp::CopyVersion(ReferenceCopyScan& scan, BrowseRequest& request, VersionTableCursor& version,
                                bool& emitted) {
    emitted = false;
    Deletion deletion;
    if (scan.flatItemList && version.GetDeathImage() != 0) {
        ImageTableCursor* image =
            scan.view->GetCommonView()->GetImageTable()->SearchByImageId(version.GetDeathImage(), kCompareExact);
        if (!image->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find Image table record for image Id [%u]",
                                           version.GetDeathImage());
        }
        deletion = Deletion{true, static_cast<int64_t>(image->GetStartTime()), static_cast<int64_t>(image->GetJobId())};
    }

    BrowseData item;
    if ((version.GetFlags() & VersionFlags::kStub) == 0) {
        KeskError err = scan.formatter->FormResponseItem(scan.view, version, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        deletion.WriteInto(item);
        emitted = true;
        return EmitCopyItem(scan, request, version, version, item);
    }

    if (!scan.stubFiltersFilled) {
        scan.stubFiltersFilled = true;
        KeskError err = FillStubDataFilters(scan.view->GetCommonView(), scan.toTime, scan.stubFilters);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (scan.flatItemList) {
        BrowseData stubItem;
        KeskError err = scan.formatter->FormResponseItem(scan.view, version, stubItem);
        if (err.IsError()) return err.Push(IDX_HERE);
        deletion.WriteInto(stubItem);
        scan.Send(stubItem);
    }
    StubTable* stubs = scan.view->GetStubTable();
    std::unique_ptr<StubTableCursor> stub = stubs->NewCursor();
    stubs->Search(*stub, StubTable::kByVersion, {version.GetVersionId()}, kCompareExact);
    if (!stub->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find stub table record guid [%s] version ID [%lld]",
                                       version.ToString().c_str(), static_cast<long long>(version.GetVersionId()));
    }
    const std::string dataGuid = stub->GetDataGuid();
    if (stub->GetStubType() == kStubLargeFile) {
        // Large files' data is looked for in one batch after the scan, in every component.
        StubDataVersionGuid large;
        large.parentNodeId = version.GetParentId();
        large.nameId = version.GetNameId();
        large.dataGuid = BinGuidStr_t(dataGuid.size() == BinGuidStr_t::kSize ? dataGuid.data() : nullptr);
        large.largeFile = true;
        scan.stubDataVersions.push_back(large);
        return KeskError();
    }

    // The data lookup searches the table the scan walks: its position is kept across it.
    VersionTable* versions = scan.view->GetVersionTable();
    if (versions->SaveContext(&version) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Save Context of record [%s]", version.ToString().c_str());
    }
    std::unique_ptr<VersionTableCursor> data = versions->NewCursor();
    KeskError err = VersionLocations::GetDataLocationForStub(scan.view, stub->GetVersionId(), *data,
                                                             scan.stubFilters.afileFilter);
    const bool found = err.IsSuccess() && data->IsOK() && HasAfile(scan.view, data->GetAfileId());
    if (found) {
        data->SetVersionGuid(dataGuid);
        err = scan.formatter->FormResponseItem(scan.view, *data, item);
    }
    if (versions->RestoreContext(&version) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Restore Context of record [%s]",
                                       version.ToString().c_str());
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found) {
        // Neither an unfilled item nor the stub's own item again: without its data the stub adds
        // nothing to the copy.
        m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "No data location found for stub version [%llu]; nothing is sent for it",
                          static_cast<unsigned long long>(version.GetVersionId()));
        return KeskError();
    }
    deletion.WriteInto(item);
    emitted = true;
    return EmitCopyItem(scan, request, version, *data, item);
}

KeskError IdxFSApp::EmitCopyItem(ReferenceCopyScan& scan, BrowseRequest& request, VersionTableCursor& version,
                                 VersionTableCursor& source, BrowseData& item) {
    if (!scan.flatItemList) scan.nextParents.insert(version.GetParentId());
    scan.Send(item);
    if ((source.GetFlags() & VersionFlags::kContainer) == 0) return KeskError();
    bool extentsSent = false;  // the extents go out as items of their own; the flag is not needed here
    KeskError err = QualifyExtentsForContainerFile(scan.view, source, request, *scan.filters, extentsSent, scan.handler,
                                                   scan.extentMap, 0, nullptr, nullptr, scan.queryId.c_str());
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxFSApp::CountCopyItem(ReferenceCopyScan& scan) {
    ++scan.processed;
    const time_t tick = (Utils::Clock::Now() - scan.start) / kProgressPeriodSeconds;
    if (tick != scan.lastTick) {
        m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "Sending Progress message, numItemsProcessed [%d]",
                          static_cast<int>(scan.processed));
        if (scan.handler != nullptr) (void)scan.handler->SendProgressResponse();  // a lost one only delays the next
        scan.lastTick = tick;
    }
    IndexingJobInfo* job = GetJobInfoObject();
    if (job != nullptr && job->ShouldQuitJob()) {
        return IndexingJobInfo::QuitError(IDX_HERE);
    }
    return KeskError();
}

KeskError IdxFSApp::CopyAncestors(ReferenceCopyScan& scan) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    VersionTable* versions = scan.view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> latest = versions->NewCursor();
    AppVersionRules rules(*this);
    EachRow<FSView, VersionTableCursor> settle([&](VersionTableCursor&) {
        scan.filters->skipFakeVersions = true;
        scan.filters->skipPseudoVersions = true;
    });
    VersionValidity valid(rules, *scan.filters);
    // An invalid folder counts as processed: progress is told and the quit flag looked at.
    EachFate<FSView, VersionTableCursor> countInvalid([&](VersionTableCursor&, const WalkFate& fate) {
        return fate.verdict == WalkVerdict::kInvalid ? CountCopyItem(scan) : KeskError();
    });
    VersionWalk ancestorWalk(m_logger, {&settle, &valid, &countInvalid});
    const auto copyFolder = [&](VersionTableCursor& folder) -> KeskError {
        if (!HasAfile(scan.view, folder.GetAfileId())) return KeskError();
        // A folder the requester may not see is not sent; the folders above it may be.
        if (!scan.access->Admits(scan.view, folder, *scan.filters)) {
            scan.nextParents.insert(folder.GetParentId());
            return KeskError();
        }
        BrowseData item;
        KeskError err = scan.formatter->FormResponseItem(scan.view, folder, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        scan.nextParents.insert(folder.GetParentId());
        m_logger.DebugLvl(-2, caller, "restored [%d] parent id [%d]", static_cast<int>(folder.GetNodeId()),
                          static_cast<int>(folder.GetParentId()));
        scan.Send(item);
        err = CountCopyItem(scan);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    };
    std::set<uint32_t> level;
    // Level by level: a folder above sent items at two depths is sent once for each. Each level
    // holds the parent of a folder of the level below, so in a sound tree a climb of n levels
    // meets at least n folders; more levels than folders met means parents that loop, which would
    // be climbed round for good.
    std::set<uint32_t> met;
    size_t levels = 0;
    while (!scan.nextParents.empty()) {
        level.swap(scan.nextParents);
        scan.nextParents.clear();
        met.insert(level.begin(), level.end());
        if (++levels > met.size()) {
            return DamagedIndexError(IDX_HERE, scan.view->GetStore()->GetDbDir(),
                                     "the parents of folder [" + std::to_string(*level.begin()) + "] loop");
        }
        for (uint32_t node : level) {
            const uint64_t latestId = scan.view->GetLatestVersion(node, UINT64_MAX);
            if (latestId == 0) continue;
            versions->Search(*latest, VersionTable::kById, {latestId}, kCompareExact);
            // The root is never sent: it has no parent (a node that is its own parent is taken as one).
            if (!latest->IsOK() || latest->GetParentId() == 0 || latest->GetParentId() == node) continue;
            KeskError err = ancestorWalk.Offer(scan.view, *latest, copyFolder);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

}  // namespace I2
