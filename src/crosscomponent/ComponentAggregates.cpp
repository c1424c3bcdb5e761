// The aggregate and top/bottom answers of a fan-out: each worker computed them over its own
// component; here the workers' aggregate results are combined into one result per query, group and
// client as they arrive, and the top N items are picked out of every worker's top N once all ended.
// A count of what the data query lists is made the number of items the merged answer lists, an
// object several workers hold once, where every worker sent all it counted; a worker cut at the
// page leaves only the sum of the counts known.
#include <map>
#include <memory>
#include <optional>

#include "core/BrowseRequestView.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

using databrowse::AggregateResult;
using databrowse::BrowseRequest;
using databrowse::BrowseResult;
using databrowse::Query;

// The type a query names no aggregate of: values are kept, counts added.
constexpr int64_t kNoAggregateType = -1;

// The aggregate type of the request's query named queryId.
int64_t AggregateTypeOf(const BrowseRequest& request, const std::string& queryId) {
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(Query::kQueryId) == queryId) {
            return query.get(Query::kAggregateParam).get(databrowse::AggregateParam::kAggregateType);
        }
    }
    return kNoAggregateType;
}

// Sums of values and counts wrap as the workers' own accumulators do, instead of overflowing.
int64_t WrappingSum(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Combines a worker's partial result into the stored one. A result over no rows carries no value
// for a maximum, minimum or average (an empty minimum is all ones, which read signed is -1 and would
// win): it takes no part, and a stored one is replaced by the first result that has rows.
void Combine(int64_t type, AggregateResult& stored, KeskCRef<AggregateResult> incoming) {
    const int64_t storedValue = stored.get(AggregateResult::kValue);
    const int64_t storedCount = stored.get(AggregateResult::kCount);
    const int64_t value = incoming.get(AggregateResult::kValue);
    const int64_t count = incoming.get(AggregateResult::kCount);
    const bool valueOfRows = type == databrowse::AGGR_TYPE_MAXIMUM || type == databrowse::AGGR_TYPE_MINIMUM ||
                             type == databrowse::AGGR_TYPE_AVERAGE;
    if (valueOfRows && count == 0) return;
    stored.set(AggregateResult::kCount, WrappingSum(storedCount, count));
    if (valueOfRows && storedCount == 0) {
        stored.set(AggregateResult::kValue, value);
        return;
    }
    switch (type) {
    case databrowse::AGGR_TYPE_MAXIMUM:
        if (value > storedValue) stored.set(AggregateResult::kValue, value);
        break;
    case databrowse::AGGR_TYPE_MINIMUM:
        if (value < storedValue) stored.set(AggregateResult::kValue, value);
        break;
    case databrowse::AGGR_TYPE_AVERAGE: {
        // The count-weighted mean of the two partial averages, in 128 bits so that the products
        // cannot overflow; counts that add up to 0 leave no mean to take, and the stored one stays.
        const __int128 total = static_cast<__int128>(storedCount) + count;
        if (total == 0) break;
        const __int128 weighted = static_cast<__int128>(storedCount) * storedValue + static_cast<__int128>(count) * value;
        stored.set(AggregateResult::kValue, static_cast<int64_t>(weighted / total));
        break;
    }
    case databrowse::AGGR_TYPE_SUM:
    case databrowse::AGGR_TYPE_COUNT:
        stored.set(AggregateResult::kValue, WrappingSum(storedValue, value));
        break;
    default:
        break;
    }
}

// The request's one data query, or none when it has several or no data query: only then are all
// the merged items the items of one listing.
std::optional<Query::CRef> OnlyDataQueryOf(const BrowseRequest& request) {
    std::optional<Query::CRef> found;
    for (auto query : request.get(BrowseRequest::kQueries)) {
        if (query.get(Query::kKind) != databrowse::QUERY_KIND_DATA) continue;
        if (found.has_value()) return std::nullopt;
        found = query;
    }
    return found;
}

// A count of the listing: a count query, not grouped, whose where clause is the data query's, so
// that it counts the rows the data query lists.
bool CountsListing(Query::CRef query, Query::CRef listing) {
    const auto param = query.get(Query::kAggregateParam);
    return query.get(Query::kKind) == databrowse::QUERY_KIND_AGGREGATE &&
           param.get(databrowse::AggregateParam::kAggregateType) == databrowse::AGGR_TYPE_COUNT &&
           !param.has(databrowse::AggregateParam::kGroupBy) &&
           query.get(Query::kCriteria).list() == listing.get(Query::kCriteria).list();
}

// Whether every worker's count (worker id -> count) is the number of items it sent (worker id ->
// items): a worker missing from one map counted, or sent, nothing.
bool SentEveryItemCounted(const std::map<std::string, int64_t>& counts, const std::map<std::string, int64_t>& sent) {
    const auto countedBy = [](const std::map<std::string, int64_t>& tally, const std::string& worker) {
        const auto found = tally.find(worker);
        return found == tally.end() ? 0 : found->second;
    };
    for (const auto& [worker, count] : counts) {
        if (count != countedBy(sent, worker)) return false;
    }
    for (const auto& [worker, items] : sent) {
        if (items != countedBy(counts, worker)) return false;
    }
    return true;
}

// The ranking of a top/bottom item: its size for the two size fields, else all items rank equal.
uint64_t RankOf(int64_t field, const databrowse::BrowseData& item) {
    if (field != databrowse::FBF_SIZE && field != databrowse::FBF_FOLDER_SIZE) return 0;
    return static_cast<uint64_t>(item.get(databrowse::BrowseData::kSize));
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::ProcessAggregateResult(databrowse::BrowseResult& result,
                                                                 const std::string& queryId) {
    const auto incomingResults = result.get(databrowse::BrowseResult::kAggregateResults);
    // A query answered by no result has nothing to send.
    if (incomingResults.empty()) return KeskError();
    const int64_t type = AggregateTypeOf(m_request, queryId);
    auto& groups = m_aggregates[queryId];
    for (auto incoming : incomingResults) {
        auto& clients = groups[incoming.get(AggregateResult::kGroupValue)];
        const std::string client = incoming.get(AggregateResult::kClient);
        const auto stored = clients.find(client);
        if (stored == clients.end()) {
            clients.emplace(client, AggregateResult(incoming));
        } else {
            Combine(type, stored->second, incoming);
        }
    }
    return KeskError();
}

void CrossComponentBrowseReqHandler::TallyWorkerCounts(KeskCRef<BrowseResult> result, const std::string& queryId,
                                                       const std::string& workerId) {
    if (AggregateTypeOf(m_request, queryId) != databrowse::AGGR_TYPE_COUNT) return;
    for (auto aggregate : result.get(BrowseResult::kAggregateResults)) {
        if (!aggregate.get(AggregateResult::kGroupValue).empty() || !aggregate.get(AggregateResult::kClient).empty()) {
            m_countsNotOfItems.insert(queryId);
        }
        int64_t& counted = m_countsByWorker[queryId][workerId];
        counted = WrappingSum(counted, aggregate.get(AggregateResult::kValue));
    }
}

void CrossComponentBrowseReqHandler::CountListedItems(const unsigned char* filter) {
    const std::optional<Query::CRef> listing = OnlyDataQueryOf(m_request);
    if (!listing.has_value()) return;
    int64_t listed = 0;
    for (size_t i = 0; i < m_results.size(); ++i) {
        if (filter == nullptr || filter[i] == 0) ++listed;
    }
    for (auto query : m_request.get(BrowseRequest::kQueries)) {
        const std::string queryId = query.get(Query::kQueryId);
        if (!CountsListing(query, *listing) || m_countsNotOfItems.count(queryId) != 0) continue;
        const auto merged = m_aggregates.find(queryId);
        if (merged == m_aggregates.end() || merged->second.size() != 1 || merged->second.begin()->second.size() != 1) {
            continue;
        }
        // A worker that counted more than it sent was cut at the page: the items it did not send
        // may repeat other workers' items or not, and only the sum of the counts is known.
        if (!SentEveryItemCounted(m_countsByWorker[queryId], m_mergedItemsByWorker)) continue;
        AggregateResult& total = merged->second.begin()->second.begin()->second;
        // A count's rows are its items: where the workers said so, the merged result says so too.
        if (total.get(AggregateResult::kCount) == total.get(AggregateResult::kValue)) {
            total.set(AggregateResult::kCount, listed);
        }
        total.set(AggregateResult::kValue, listed);
    }
}

KeskError CrossComponentBrowseReqHandler::ProcessTopBottomResult(Query::CRef query, BrowseRequest* request,
                                                                 BrowseResponseHandler& handler) {
    // The filter adds the sizes of a folder's repeats into the copy it keeps: each query of the
    // request ranks a copy of the items, so that a second query does not add them once more.
    std::vector<databrowse::BrowseData> items = m_topBottomResults;
    unsigned char* filter = nullptr;
    KeskError filtered = FillConflictsFilter(request, items, filter);
    std::unique_ptr<unsigned char[]> owned(filter);
    if (filtered.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Conflicts filter not applied, err [%s]",
                          filtered.GetText().c_str());
    }

    const auto param = query.get(Query::kTopBottomParam);
    const int64_t field = param.get(databrowse::TopBottomParam::kField);
    // A negative N, taken with its sign and compared unsigned, keeps every item.
    const uint64_t wanted =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(param.get(databrowse::TopBottomParam::kCount))));
    // Equal ranks keep arrival order: the earliest of the smallest is the first to go.
    std::multimap<uint64_t, size_t> kept;
    for (size_t i = 0; i < items.size(); ++i) {
        if (owned != nullptr && owned[i] != 0) continue;
        kept.emplace(RankOf(field, items[i]), i);
        if (kept.size() > wanted) kept.erase(kept.begin());
    }
    const std::string queryId = query.get(Query::kQueryId);
    for (auto rank = kept.rbegin(); rank != kept.rend(); ++rank) {
        KeskError err = handler.HandleDataQueryResult(queryId, std::move(items[rank->second]));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
