// Paging of a sorted result set: each data query of the request gets its page of items, a count
// query the total, a top/bottom query the items the query path keeps.
#include <utility>

#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/FSAppResponseFormatter.h"
#include "results/QPathCache.h"

namespace I2 {

namespace {

using databrowse::Query;


}  // namespace

// Answers the queries of one request from a result set that is already sorted, going through them
// in request order. A data query takes the ids of its page, finds each version again in the view's
// table, and offers it to a walk that checks it before it is formed and sent. A count query gets
// the total handed in by the caller, and a top/bottom query the items cached for the query path.
// The path cache alone may be null, and then top/bottom queries get no answer. The first error
// from a version or from a count ends the request, with earlier answers already sent.
KeskError IdxFSApp::SendPageResults(FSView* view, ResultSet* result, unsigned long total,
                                    databrowse::BrowseRequest& request, FSAppResponseFormatter* formatter,
                                    BrowseResponseHandler* handler, QPathCache* queryPathCache,
                                    VersionFilters_t& filters) {
    if (view == nullptr || result == nullptr || formatter == nullptr || handler == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    VersionTable* versions = view->GetVersionTable();
    AppVersionRules rules(*this);
    VersionValidity valid(rules, filters);
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, 0, QuitRule::AlsoAfter::kEachVisitedRow));
    // One walk serves all the queries of the request. Validity stands before the quit check in its
    // list, and the quit check is set to act after each visited row, so a long page can be stopped
    // midway.
    VersionWalk walk(m_logger, {&valid, &quit});
    for (Query::CRef query : request.get(databrowse::BrowseRequest::kQueries)) {
        const int64_t kind = query.get(Query::kKind);
        const std::string& queryId = query.get(Query::kQueryId);
        if (kind == databrowse::QUERY_KIND_DATA) {
            const auto paging = query.get(Query::kDataParam).get(databrowse::DataParam::kPaging);
            const uint32_t start = BrowseRequestView::PageStartOf(paging);
            const uint32_t count = BrowseRequestView::PageCountOf(paging);
            // The page is cut from the set before the versions are checked, and a dropped one is
            // not replaced. With start 20 and count 10, two versions gone from the table leave at
            // most 8 items, and the next page still begins at 30.
            for (const uint64_t id : result->Places(start, count)) {
                VersionTableCursor* version = versions->SearchByVersionId(id, kCompareExact);
                // A version gone from the table since the set was made is passed over.
                if (!version->IsOK()) {
                    m_logger.DebugLvl(3, caller, "Skipping  Version [%llu] no longer in the view",
                                      static_cast<unsigned long long>(id));
                    continue;
                }
                KeskError err = walk.Offer(view, *version, [&](VersionTableCursor& valid) -> KeskError {
                    databrowse::BrowseData item;
                    KeskError formed = formatter->FormResponseItem(view, valid, item);
                    if (formed.IsError()) return formed.Push(IDX_HERE);
                    // The item is moved because nothing reads it after this; the handler's error
                    // comes back through the walk and ends the request.
                    return handler->HandleDataQueryResult(queryId, std::move(item));
                });
                if (err.IsError()) return err.Push(IDX_HERE);
            }
            (void)handler->FlushAll();  // what it could not send it reports on its next send
        } else if (kind == databrowse::QUERY_KIND_AGGREGATE) {
            // Only the count can be answered from what is at hand; another aggregate type is
            // passed over without an answer or an error.
            if (query.get(Query::kAggregateParam).get(databrowse::AggregateParam::kAggregateType) !=
                databrowse::AGGR_TYPE_COUNT) {
                continue;
            }
            databrowse::AggregateResult count;
            // The total is independent of the page and of versions passed over above, so it can be
            // larger than the number of items sent.
            count.set(databrowse::AggregateResult::kValue, static_cast<int64_t>(total));
            KeskError err = handler->HandleAggregateQueryResult(queryId, count);
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (kind == databrowse::QUERY_KIND_TOP_BOTTOM && queryPathCache != nullptr) {
            (void)handler->HandleTopBottomQueryResult(queryId, queryPathCache->GetTopBottomCached());  // outcome not needed
        }
    }
    return KeskError();
}

}  // namespace I2
