// The merge of a fan-out's worker responses, one at a time under the shared handler's lock: items
// kept for one sorted answer (or passed straight on past the in-memory bound), some kinds passed on
// to the requester, errors recorded, progress relayed, and each worker's end counted, the last one
// completing the answer.
#include "base/EvDebug.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::BrowseResponse;
using databrowse::BrowseResult;
using namespace BrowseRequestView;

constexpr const char* kVmMountPointQueryId = "VMMountPointInfo";
// The page a live browse's answer is cut to, whatever the requester asked.
constexpr uint32_t kLiveBrowsePageSize = 500000;
// A widened page of this size or more asks for every result: only then does the bound apply.
constexpr uint32_t kEveryResult = 0x7FFFFFFF;
// What a worker's failure is recorded as when it says nothing itself.
constexpr const char* kWorkerFailed = "Error in Processing Browse Request";

// A worker id's parts: worker prefix "*" view "*" component, cut at its last two "*".
struct WorkerIdParts {
    std::string prefix;
    std::string view;
    std::string component;
};

KeskError SplitWorkerId(const std::string& workerId, WorkerIdParts& parts) {
    const size_t last = workerId.rfind('*');
    if (last == std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed workerId Guid [%s] received from worker", workerId.c_str());
    }
    const std::string before = workerId.substr(0, last);
    const size_t second = before.rfind('*');
    if (second == std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed workerId Guid [%s] received from worker", before.c_str());
    }
    parts.prefix = before.substr(0, second);
    parts.view = before.substr(second + 1);
    parts.component = workerId.substr(last + 1);
    return KeskError();
}

// The start of the requester's page of its data query queryId; 0 when it has none of that id.
uint64_t PageStartOfQuery(const BrowseRequest& request, const std::string& queryId) {
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(databrowse::Query::kKind) == databrowse::QUERY_KIND_DATA &&
            query.get(databrowse::Query::kQueryId) == queryId) {
            return PageStartOf(query.get(databrowse::Query::kDataParam).get(databrowse::DataParam::kPaging));
        }
    }
    return 0;
}

// Passes an item on unmerged (extents, or any item past the in-memory bound). Items past the bound
// still fill the requester's page from its start, in the order they come: the places before the
// start are taken, not sent (extents take none).
void PassOnPastBound(BrowseResponseHandler& handler, const std::string& queryId, databrowse::BrowseData item,
                     uint64_t& placesBeforeStart) {
    if (placesBeforeStart != 0) {
        --placesBeforeStart;
        return;
    }
    // An item that does not reach the requester cannot be sent again: nothing to do about it.
    (void)handler.HandleDataQueryResult(queryId, std::move(item));
}

}  // namespace

BrowseResponseHandler CrossComponentBrowseReqHandler::MakeAnswerHandler() const {
    return BrowseResponseHandler(m_browseSession, TargetOf(m_request).get(databrowse::IndexTarget::kWorkerId),
                                 SessionIdOf(m_request));
}

KeskError CrossComponentBrowseReqHandler::PassOn(BrowseResponse& response) {
    BrowseResponseHandler handler = MakeAnswerHandler();
    KeskError err = handler.HandleBrowseResponse(response);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CrossComponentBrowseReqHandler::ProcessBrowseResponse(BrowseResponse& response, bool& finished) {
    FanOutWorkers nextPass;
    KeskError result;
    {
        MutexLock lock(m_lock);
        result = MergeResponse(response, finished, nextPass);
    }
    // A tapzo restore's second pass goes out as the first did, out of the lock: its workers own
    // the handler from the first on, and this response's stream does not free it.
    (void)LaunchFanOutWorkers(nextPass, FanOutPool::kDatabase);  // its workers end the answer
    return result;
}

KeskError CrossComponentBrowseReqHandler::MergeResponse(BrowseResponse& response, bool& finished,
                                                        FanOutWorkers& nextPass) {
    KeskError state = CheckState(FanOutState::kLaunched, "A worker's response");
    if (state.IsError()) return state;
    const int32_t type = static_cast<int32_t>(response.get(BrowseResponse::kResponseType));
    if (!m_errorText.empty() && type != databrowse::BROWSE_RESPONSE_END) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error Occurred : [%s]", m_errorText.c_str());
    }
    WorkerIdParts worker;
    KeskError err = SplitWorkerId(response.get(BrowseResponse::kWorkerId), worker);
    // A worker's end counts whatever it is named: refused, it would leave the fan-out waiting for
    // an end that its worker will never send again, and the requester without an answer.
    if (err.IsError() && type != databrowse::BROWSE_RESPONSE_END) return err;
    if (response.get(BrowseResponse::kLiveMarker) != 0) {
        m_isLiveBrowse = true;
        m_pageSize = kLiveBrowsePageSize;
    }

    switch (type) {
    case databrowse::BROWSE_RESPONSE_RESULTS:
        err = MergeResults(response, Utils::MangleViewComponentId(worker.view, worker.component),
                           response.get(BrowseResponse::kWorkerId));
        if (err.IsError()) {
            // Items the merge could not take fail the answer: without them it would be incomplete.
            if (m_errorText.empty()) m_errorText = err.GetText();
            return err.Push(IDX_HERE);
        }
        return KeskError();
    case databrowse::BROWSE_RESPONSE_PASS_ON:
    case databrowse::BROWSE_RESPONSE_PASS_ON_9:
    case databrowse::BROWSE_RESPONSE_PASS_ON_11:
        return PassOn(response);
    case databrowse::BROWSE_RESPONSE_PASS_ON_AS_WORKER:
    case databrowse::BROWSE_RESPONSE_WARNING:
        response.edit(BrowseResponse::kSession).set(databrowse::BrowseSession::kSid, worker.prefix);
        (void)PassOn(response);  // a worker's warning that cannot be passed on fails nothing
        return KeskError();
    case databrowse::BROWSE_RESPONSE_ERROR: {
        const auto errors = response.get(BrowseResponse::kErrors);
        // A worker that failed without saying why still failed: its answer is missing.
        m_errorText = errors.empty() ? std::string() : std::string(errors[0].get(databrowse::BrowseError::kErrorText));
        if (m_errorText.empty()) m_errorText = kWorkerFailed;
        return KeskError();
    }
    case databrowse::BROWSE_RESPONSE_END:
        ++m_workersDone;
        if (m_workersLaunched <= m_workersDone) {
            err = AllWorkersDone(finished, nextPass);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        return KeskError();
    case databrowse::BROWSE_RESPONSE_PROGRESS:
        (void)MakeAnswerHandler().SendProgressResponse();  // progress that does not arrive changes nothing
        return KeskError();
    default:
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown Response type [%d] received from worker", type);
    }
}

KeskError CrossComponentBrowseReqHandler::MergeResults(BrowseResponse& response, const std::string& componentKey,
                                                       const std::string& workerId) {
    const auto result = response.get(BrowseResponse::kResult);
    const int32_t opCode = OpCodeOf(m_request);
    const bool restoreRequest =
        opCode == databrowse::BROWSE_OPCODE_LIST_MEDIA || opCode == databrowse::BROWSE_OPCODE_ALL_VERSIONS_ALT;
    const std::string queryId = result.get(BrowseResult::kQueryId);
    if (!result.has(BrowseResult::kItems)) {
        if (result.has(BrowseResult::kAggregateResults)) {
            TallyWorkerCounts(result, queryId, workerId);
            BrowseResult aggregates(result.message());
            KeskError err = ProcessAggregateResult(aggregates, queryId);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (response.has(BrowseResponse::kRelationships)) {
            (void)PassOn(response);  // relations that cannot be passed on fail nothing
        }
        return KeskError();
    }
    const auto items = result.get(BrowseResult::kItems);
    if (!queryId.empty() && queryId == m_topBottomQueryId) {
        for (auto item : items) m_topBottomResults.emplace_back(item);
        return KeskError();
    }
    if (queryId == kVmMountPointQueryId) {
        const int64_t instanceType =
            items.empty() ? -1
                          : items[0]
                                .get(databrowse::BrowseData::kAdvanced)
                                .get(databrowse::BrowseDataAdvanced::kMetadata)
                                .get(IdxMetadata::IdxMetaData::kVmInfo)
                                .get(IdxMetadata::VmMetadata::kInstanceType);
        if (instanceType == -1) {
            m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                              "Warning - Invalid instance type in response [%s]", result.message().AsString().c_str());
        } else {
            m_restoreProcessor.GetRestoreCache()
                .edit(Indexing::RestoreCache::kLiveBrowse)
                .edit(Indexing::RestoreCacheLiveBrowse::kVmDetails)
                .set(databrowse::LiveBrowseVmDetails::kInstanceType, instanceType);
        }
        return KeskError();
    }

    // Extents and extent bitmaps are never merged: their items go on as they come.
    if (opCode == databrowse::BROWSE_OPCODE_EXTENT_BITMAP || OptionOf(m_request, databrowse::BrowseOptions::kExtent) != 0) {
        m_noMerge = true;
    }
    m_pathComponents[FirstPathOf(m_request)].insert(componentKey);
    if (!items.empty() && !m_restoreSortCacheOpen &&
        ((items[0].get(databrowse::BrowseData::kFlags).get(databrowse::BrowseItemFlags::kCopyItem) != 0 &&
          m_isReferenceCopy) ||
         restoreRequest)) {
        KeskError err = InitializeSortCacheForRestore();
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    BrowseResponseHandler handler = MakeAnswerHandler();
    std::string recordKey = componentKey;
    for (auto item : items) {
        if (m_useRestoreProcessor && !restoreRequest) {
            databrowse::BrowseData restored(item);
            KeskError err = m_restoreProcessor.ProcessResult(restored);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (m_useRestoreProcessor || m_isReferenceCopy || restoreRequest) {
            // A reference copy whose first item is no copy item opened no cache above: its
            // records still need one.
            KeskError err = m_restoreSortCacheOpen ? KeskError() : InitializeSortCacheForRestore();
            if (err.IsError()) return err.Push(IDX_HERE);
            err = StoreRestoreRecord(item, recordKey);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (!m_noMerge) {
            m_results.emplace_back(item);
            m_resultWorkers.push_back(workerId);
            ++m_mergedItemsByWorker[workerId];
            if (static_cast<int32_t>(m_results.size()) > m_maxSortedResults && m_pageSize >= kEveryResult) {
                m_noMerge = true;
                m_placesBeforeStart = PageStartOfQuery(m_request, queryId);
                m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                                  "Received more than [%d] results from components, They will not be merged",
                                  m_maxSortedResults);
                for (databrowse::BrowseData& merged : m_results) {
                    PassOnPastBound(handler, queryId, std::move(merged), m_placesBeforeStart);
                }
                m_results.clear();
                m_resultWorkers.clear();
            }
        } else {
            PassOnPastBound(handler, queryId, databrowse::BrowseData(item), m_placesBeforeStart);
        }
    }
    return KeskError();
}

}  // namespace I2
