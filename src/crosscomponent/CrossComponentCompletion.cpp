// The completion of a fan-out, run once by the thread of the worker whose end completed the
// count: the single answer to the requester (the recorded worker error, or the merged items sorted
// and paged as the requester asked, with aggregates and top/bottom results), then the end
// response, and the requester's session given back after it.
#include <algorithm>
#include <memory>

#include "base/CExtendedOptions.h"
#include "core/BrowseRequestView.h"
#include "core/BrowseRoad.h"
#include "core/NotSupportedYet.h"
#include "core/SortTieBreak.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/CrossComponentPaging.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::Query;
using namespace BrowseRequestView;

// A text part of a sort key: its length as the sort cache takes it.
uint16_t TextWidth(const std::string& text) {
    return static_cast<uint16_t>(std::min<size_t>(text.size(), UINT16_MAX));
}

// The text after the last "." of a display name, the whole name when it has none.
std::string ExtensionOf(const std::string& displayName) {
    const size_t dot = displayName.rfind('.');
    return dot == std::string::npos ? displayName : displayName.substr(dot + 1);
}

// The parent path of an item: its path without as many trailing characters as its name has.
std::string ParentPathOf(const std::string& path, const std::string& name) {
    return name.size() > path.size() ? std::string() : path.substr(0, path.size() - name.size());
}

// The parts of a merged item's key past the asked fields and the full path: the same path comes
// from several workers only as versions of it, told apart by their backup time and then their job.
constexpr uint32_t kMergedTieBreakParts = kPathTieBreakParts + 2;

// The positions of a data query's page in the merged order: [start, end).
struct PagePlaces {
    uint64_t start = 0;
    uint64_t count = 0;
};

}  // namespace

KeskError CrossComponentBrowseReqHandler::AllWorkersDone(bool& finished, FanOutWorkers& nextPass) {
    m_state = FanOutState::kSending;
    KeskError result;
    BrowseResponseHandler handler = MakeAnswerHandler();
    if (m_isLiveBrowse) handler.SetIsLiveBrowse(true);
    const int32_t opCode = OpCodeOf(m_request);
    const auto options = m_request.get(BrowseRequest::kOptions);
    bool errorAnswered = false;  // the branch told the requester of its failure in its own words
    if (!m_errorText.empty()) {
        (void)handler.SendErrorMessage(m_errorText, 1);  // the end follows whatever this gives
    } else if (options.get(databrowse::BrowseOptions::kVolumeRestore) != 0 && m_nonBlockLevelPassPending) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          " This is tapzo restore involving blkLevel backups, Triggering Regular Restore on Non Blocklevel subclients");
        result = LaunchRestoreOnNonBlkLvlScs(nextPass);
        if (result.IsSuccess() && !nextPass.empty()) {
            // The second pass's last worker answers; the handler and the session live on for it.
            m_state = FanOutState::kLaunched;
            finished = false;
            return KeskError();
        }
        // A pass of no worker would leave the requester waiting: the first pass's items are the
        // whole answer.
        if (result.IsSuccess()) result = m_restoreProcessor.Finalize();
    } else if (options.get(databrowse::BrowseOptions::kViewPathTranslation) != 0 ||
               opCode == databrowse::BROWSE_OPCODE_TRANSLATE_LONG_PATHS) {
        // The workers' answers went on as they came.
    } else if (opCode == databrowse::BROWSE_OPCODE_LIST_MEDIA || opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS_ALT) {
        result = SendPredictionResults(&m_request, handler);
    } else if (m_useRestoreProcessor) {
        result = m_restoreProcessor.Finalize();
    } else if (m_restoreSortCacheOpen) {
        result = AnswerFromRestoreVector(handler);
        errorAnswered = result.IsError();
    } else {
        result = m_noMerge ? SendAggregateResponse(&m_request, handler) : SortAndSendResponse(&m_request, handler, nullptr);
        (void)handler.FlushAll();  // a send that fails shows in the end's send as well
    }
    if (result.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Failed to complete the answer, err [%s]",
                          result.GetText().c_str());
    }
    if (result.IsError() && !errorAnswered) {
        // The requester learns that the answer is incomplete before its end, as from a worker.
        result.Push(IDX_HERE);
        const BrowseErrorReply reply = GetBrowseErrorReply(result.GetErrNo(), 0, 0);
        (void)handler.SendErrorMessage(reply.text, reply.code);
    }

    m_errorText.clear();
    m_results.clear();
    m_resultWorkers.clear();
    m_aggregates.clear();
    m_mergedItemsByWorker.clear();
    m_countsByWorker.clear();
    m_countsNotOfItems.clear();
    m_topBottomResults.clear();
    m_topBottomQueryId.clear();
    m_workersLaunched = 0;
    (void)handler.SendEndResponse();  // nothing more can be done for a requester that is gone
    (void)ReleaseBrowseSession(m_browseSession, &m_request);
    m_state = FanOutState::kEnded;
    finished = true;
    return result;
}

KeskError CrossComponentBrowseReqHandler::AnswerFromRestoreVector(BrowseResponseHandler& handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    KeskError err = SortAndCreateRestoreVector(&m_request, handler);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, caller, "SortAndCreateRestoreVector failed with error [%s]", err.GetText().c_str());
        (void)handler.SendErrorMessage("Failed to Create restore vector", 1);  // the end follows whatever this gives
        return err.Push(IDX_HERE);
    }
    err = SendResultFromRestoreVector(&m_request, handler);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, caller, "SendResultFromRestoreVector failed with error [%s]", err.GetText().c_str());
        (void)handler.SendErrorMessage("Failed to Send result from restore vector", 1);  // as above
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SortAndSendResponse(BrowseRequest* request, BrowseResponseHandler& handler,
                                                              unsigned char* filter) {
    const CExtendedOptions extended(TargetOf(*request).get(databrowse::IndexTarget::kExtendedOptions));
    bool sortingAllowed = false;
    // Option 60 turns the conflicts filter off and sorts.
    if (OptionOf(*request, databrowse::BrowseOptions::kAssociatedItems) != 0) {
        sortingAllowed = true;
    } else {
        const auto answered = m_pathComponents.find(FirstPathOf(m_request));
        const size_t components = answered == m_pathComponents.end() ? 0 : answered->second.size();
        if (components >= 2 || extended.getOptionAsUInt("SubClientIndex") != 0) {
            KeskError err = FillConflictsFilter(request, m_results, filter);
            if (err.IsError()) {
                // Without the filter nothing is dropped: the answer is still the merged items.
                m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Conflicts filter not applied, err [%s]",
                                  err.GetText().c_str());
            }
            sortingAllowed = true;
        } else {
            sortingAllowed = OptionOf(*request, databrowse::BrowseOptions::kLive) != 0;
        }
    }
    std::unique_ptr<unsigned char[]> owned(filter);
    CountListedItems(owned.get());
    return SortAndSendResponse(request, handler, sortingAllowed, owned.get());
}

KeskError CrossComponentBrowseReqHandler::SortAndSendResponse(BrowseRequest* request, BrowseResponseHandler& handler,
                                                              bool sortingAllowed, unsigned char* filter) {
    for (auto query : request->get(BrowseRequest::kQueries)) {
        const int64_t kind = query.get(Query::kKind);
        if (kind == databrowse::QUERY_KIND_DATA) {
            const bool sorted =
                sortingAllowed && !query.get(Query::kDataParam).get(databrowse::DataParam::kSortParam)
                                       .get(databrowse::SortParam::kSortFields)
                                       .empty();
            KeskError err = sorted ? SendSortedPage(query, handler, filter) : SendPageInArrivalOrder(query, handler, filter);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else {
            KeskError err = SendQueryAggregates(query, request, handler);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SendAggregateResponse(BrowseRequest* request, BrowseResponseHandler& handler) {
    for (auto query : request->get(BrowseRequest::kQueries)) {
        if (query.get(Query::kKind) == databrowse::QUERY_KIND_DATA) continue;
        KeskError err = SendQueryAggregates(query, request, handler);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SendQueryAggregates(Query::CRef query, BrowseRequest* request,
                                                              BrowseResponseHandler& handler) {
    const int64_t kind = query.get(Query::kKind);
    if (kind == databrowse::QUERY_KIND_AGGREGATE) {
        const auto merged = m_aggregates.find(query.get(Query::kQueryId));
        if (merged != m_aggregates.end()) (void)handler.HandleAggregateQueryResult(merged->first, merged->second);
        return KeskError();
    }
    if (kind == databrowse::QUERY_KIND_TOP_BOTTOM) {
        KeskError err = ProcessTopBottomResult(query, request, handler);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

namespace {

// The places of query's page: from the requester's start, as many as its page holds (every one
// up to 500000 of a live browse's answer).
PagePlaces PageOf(Query::CRef query, bool isLiveBrowse, uint32_t livePageSize) {
    const auto paging = query.get(Query::kDataParam).get(databrowse::DataParam::kPaging);
    PagePlaces page;
    page.start = PageStartOf(paging);
    const uint64_t end = isLiveBrowse ? livePageSize : static_cast<uint64_t>(WidenedPageSize(paging));
    page.count = end > page.start ? end - page.start : 0;
    return page;
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::SendSortedPage(Query::CRef query, BrowseResponseHandler& handler,
                                                         const unsigned char* filter) {
    const std::vector<int64_t>& ids =
        query.get(Query::kDataParam).get(databrowse::DataParam::kSortParam).get(databrowse::SortParam::kSortFields);
    std::vector<databrowse::FilteredBrowseField> sortFields;
    for (int64_t id : ids) sortFields.push_back(static_cast<databrowse::FilteredBrowseField>(id));
    const bool ascending =
        query.get(Query::kDataParam).get(databrowse::DataParam::kSortParam).get(databrowse::SortParam::kOrder) != 0;
    TVarlenSortCache cache;
    const int initialized = cache.Initialize(static_cast<uint32_t>(sortFields.size()) + kMergedTieBreakParts,
                                             sizeof(uint64_t), SessionIdOf(m_request), "temp", ascending, true, nullptr);
    if (initialized != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Initialize sort cache, ret [%d]", initialized);
    }
    for (size_t i = 0; i < m_results.size(); ++i) {
        if (filter != nullptr && filter[i] != 0) continue;
        KeskError err = FillSortKey(sortFields, m_results[i], cache);
        if (err.IsError()) return err.Push(IDX_HERE);
        const int stored = cache.StoreCurrentKeywithVal(static_cast<uint64_t>(i));
        if (stored != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to add to sorter with error [%d] for version [%zu]",
                                           stored, i);
        }
    }
    (void)cache.Close(false);  // a cache that failed to sort reads back nothing, and nothing is sent

    const PagePlaces page = PageOf(query, m_isLiveBrowse, m_pageSize);
    const std::string queryId = query.get(Query::kQueryId);
    uint64_t remaining = page.count;
    uint64_t index = 0;
    for (int rc = cache.GetFirstVal(page.start, 0, index); rc == 0 && remaining != 0; rc = cache.GetNextVal(0, index)) {
        if (index >= m_results.size()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed value [%ld] obtained from sort Cache ",
                                           static_cast<long>(index));
        }
        (void)handler.HandleDataQueryResult(queryId, m_results[index]);  // a requester gone is told nothing more
        --remaining;
    }
    (void)handler.FlushAll();
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::SendPageInArrivalOrder(Query::CRef query, BrowseResponseHandler& handler,
                                                                 const unsigned char* filter) {
    const PagePlaces page = PageOf(query, m_isLiveBrowse, m_pageSize);
    const std::string queryId = query.get(Query::kQueryId);
    // One worker's items after another's, each worker's in the order it sent them, the workers in
    // the order of their ids: never the order they happened to arrive in. Each worker sent its rows
    // up to the end of the page, so the places up to there are those of every worker's whole list
    // laid end to end.
    std::vector<size_t> order(m_results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) REQUIRES(m_lock) { return m_resultWorkers[a] < m_resultWorkers[b]; });
    // Dropped items take no place, as in the sorted order: each place of the page is answered once.
    uint64_t place = 0;
    uint64_t remaining = page.count;
    for (size_t i : order) {
        if (remaining == 0) break;
        if (filter != nullptr && filter[i] != 0) continue;
        if (place++ < page.start) continue;
        (void)handler.HandleDataQueryResult(queryId, m_results[i]);  // as above
        --remaining;
    }
    (void)handler.FlushAll();
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::FillSortKey(std::vector<databrowse::FilteredBrowseField>& sortFields,
                                                      databrowse::BrowseData& item, TVarlenSortCache& sortCache) {
    using databrowse::BrowseData;
    sortCache.PrepareKey();
    for (databrowse::FilteredBrowseField field : sortFields) {
        switch (field) {
        case databrowse::FBF_NAME: {
            const std::string& text = item.get(BrowseData::kDisplayName);
            sortCache.AddFieldToKey_IgnoreCase(text, TextWidth(text));
            break;
        }
        case databrowse::FBF_MODIFICATION_TIME:
        case databrowse::FBF_LAST_MODIFIED:
            sortCache.AddFieldToKey(static_cast<uint32_t>(item.get(BrowseData::kMtime)));
            break;
        case databrowse::FBF_SIZE:
            sortCache.AddFieldToKey(static_cast<uint64_t>(item.get(BrowseData::kSize)));
            break;
        case databrowse::FBF_PARENT_PATH: {
            const std::string parent = ParentPathOf(item.get(BrowseData::kPath), item.get(BrowseData::kName));
            // One zero byte past the text ends it: a path sorts before every longer path it begins,
            // whatever part of the key follows it.
            sortCache.AddFieldToKey(parent, static_cast<uint16_t>(std::min<size_t>(parent.size() + 1, UINT16_MAX)));
            break;
        }
        case databrowse::FBF_EXTENSION: {
            const std::string extension = ExtensionOf(item.get(BrowseData::kDisplayName));
            sortCache.AddFieldToKey_IgnoreCase(extension, TextWidth(extension));
            break;
        }
        case databrowse::FBF_FOLDERS_FIRST: {
            const bool isFolder = item.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kDir) != 0;
            sortCache.AddFieldToKey(static_cast<uint16_t>(isFolder ? 0 : 1));
            break;
        }
        case databrowse::FBF_FILE_NAME: {
            const std::string& text = item.get(BrowseData::kName);
            sortCache.AddFieldToKey_IgnoreCase(text, TextWidth(text));
            break;
        }
        default:
            break;  // no part: the tie-break below orders items equal in it
        }
    }
    // Each worker sorted its rows by the same fields and then by path, so the first rows a worker
    // sent are the first of its items in this order too.
    AddPathTieBreak(sortCache, item.get(BrowseData::kPath));
    const auto advanced = item.get(BrowseData::kAdvanced);
    sortCache.AddFieldToKey(static_cast<uint64_t>(advanced.get(databrowse::BrowseDataAdvanced::kBackupTime)));
    sortCache.AddFieldToKey(static_cast<uint64_t>(advanced.get(databrowse::BrowseDataAdvanced::kJobId)));
    KeskError err = sortCache.FinishKey();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
