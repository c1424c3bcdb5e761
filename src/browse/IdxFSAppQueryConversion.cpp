// The conversion of a browse request's queries: each becomes a query-language text with the result
// processors it asks for, grouped by (filters text, query text); the first data query primes the
// browse state.
#include "base/ConfigLoader.h"
#include "browse/QueryConverters.h"
#include "core/BrowseJob.h"
#include "core/BrowseOpType.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "results/BrowseInfo.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::Query;


// Whether a restore that selects a find result keeps the criterion: not those of the find's name
// and the like (a folder picked from a find is restored whole), nor one that names no field.
bool KeptForRestoreOfAllChildren(databrowse::Criteria::CRef criterion) {
    // A criterion without a value, or whose value names no field, has no id to judge by and is
    // dropped. Of the rest, those with one of the four listed ids go and all others stay.
    if (!criterion.has(databrowse::Criteria::kValue)) return false;
    const auto value = criterion.get(databrowse::Criteria::kValue);
    if (!value.has(databrowse::FilteredBrowseCriteriaValue::kField)) return false;
    const int64_t id = value.get(databrowse::FilteredBrowseCriteriaValue::kField);
    return id != CriterionId::kName && id != CriterionId::kExtension && id != 30 && id != 51;
}

// A metadata criterion is tested by one application only (FilterByMetadata); any other would let
// every item through it.
KeskError CheckMetadataCriteria(const std::vector<databrowse::FilteredBrowseCriteriaValue>& values,
                                unsigned long appType) {
    // This application type can test metadata, so its criteria pass unread; for all others the
    // first metadata pattern found is an error that names the criterion and the type.
    if (appType == kTableObjectAppType) return KeskError();
    for (const databrowse::FilteredBrowseCriteriaValue& value : values) {
        if (value.get(databrowse::FilteredBrowseCriteriaValue::kField) != CriterionId::kMetadataPattern) continue;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Cannot test criterion [%lld] for application type [%lu]",
                                       static_cast<long long>(CriterionId::kMetadataPattern), appType);
    }
    return KeskError();
}

// Collects the criteria in the request's order, and gives an empty list for a query without any.
// It reads the query as it stands at the call, so a call after the restore reduction sees only the
// criteria that were kept.
std::vector<databrowse::Criteria> WhereClauseOf(Query::CRef query) {
    std::vector<databrowse::Criteria> criteria;
    for (databrowse::Criteria::CRef criterion : query.get(Query::kCriteria)) criteria.emplace_back(criterion.message());
    return criteria;
}

// The order of the fields is kept, since the first is the leading sort key; a query without sort
// fields gives an empty list.
std::vector<databrowse::FilteredBrowseField> SortFieldsOf(Query::CRef query) {
    std::vector<databrowse::FilteredBrowseField> fields;
    const auto sort = query.get(Query::kDataParam).get(databrowse::DataParam::kSortParam);
    for (int64_t field : sort.get(databrowse::SortParam::kSortFields)) {
        fields.push_back(static_cast<databrowse::FilteredBrowseField>(static_cast<int32_t>(field)));
    }
    return fields;
}

}  // namespace

// Queries with the same filters text and the same query text share one entry of the map, so that
// text needs to be evaluated only once for them. The browse state is filled along the way: paging,
// sort and query text from the first data query, aggregates and top/bottom from whichever queries
// ask for them. A criterion that cannot be converted is thrown and not returned, so a caller has
// to expect both ways out; entries made for earlier queries then stay in the map.
KeskError IdxFSApp::ConvertBrowseRequestQueries(databrowse::BrowseRequest& request, QResultProcessorsMap_t& processors,
                                                browse_info_t& state) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto target = BrowseRequestView::TargetOf(request);
    const std::string& userAccess = target.get(databrowse::IndexTarget::kUserAccess);
    if (target.has(databrowse::IndexTarget::kUserAccess)) {
        m_logger.DebugLvl(1, caller, "User Access Info %s", userAccess.c_str());
    }

    // Opened for editing because a restore may cut down the criteria in place; whoever reads the
    // request afterwards sees the shorter list.
    auto queries = request.edit(BrowseRequest::kQueries);
    for (size_t at = 0; at < queries.size(); ++at) {
        auto query = queries[at];
        std::string serialized;
        (void)query.message().serialize(serialized, false);  // for the log only
        m_logger.DebugLvl(2, caller, "Input query to convert [%s]", serialized.c_str());
        const int64_t kind = query.get(Query::kKind);
        // Left before anything is converted, so an ignored query makes no entry and cannot fail
        // the request.
        if (kind == databrowse::QUERY_KIND_IGNORED) continue;

        std::string queryText;
        std::vector<databrowse::FilteredBrowseCriteriaValue> criteriaValues;
        // Starts as a single blank, so queries without extra criteria all have the same first half
        // of the key, and only their query text tells them apart.
        std::string filtersText = " ";
        VersionFilters_t filters(false);
        if (BrowseJobWithFilters* job = AsBrowseJob(GetJobInfoObject())) {
            // The lock covers just the taking of the job's filters and ends with this block. The
            // conversion below works on the local value, and without a job that has filters it
            // works on the default one.
            MutexLock lock(job->GetFiltersLock());
            filters = job->GetVersionFilters();
        }

        if (GetBrowseRequestOpType(request, state) == BROWSE_OP_RESTORE) {
            // An unset key leaves the 0 it starts with.
            int restoreAllChildren = 0;
            (void)Utils::ConfigLoader().GetProperty(CONFIGID_RESTORE_ALL_CHILDREN_IN_FIND, "", restoreAllChildren);
            if (restoreAllChildren != 0) {
                m_logger.DebugLvl(2, caller,
                                  "Detected the key [~Indexing\\RESTORE_ALL_CHILDREN_IN_FIND] which will restore entire "
                                  "folder content when selected in FIND result");
                // The criteria to keep are gathered aside first, because the query's own list is
                // cleared before it is filled again. For a find by name and one other field, the
                // name goes and the other field stays.
                std::vector<databrowse::Criteria> kept;
                for (databrowse::Criteria::CRef criterion : query.get(Query::kCriteria)) {
                    if (KeptForRestoreOfAllChildren(criterion)) kept.emplace_back(criterion.message());
                }
                auto criteria = query.edit(Query::kCriteria);
                criteria.clear();
                for (const databrowse::Criteria& criterion : kept) criteria.add(criterion);
            }
        }

        // Must follow the reduction above: taken earlier, the clause would still hold the find's
        // name, and a folder picked from the find would be restored only in part.
        std::vector<databrowse::Criteria> whereClause = WhereClauseOf(query);
        // The requester's access is no term of the query: version qualification applies it, the
        // same for every road, whatever query text the road ends up evaluating.
        KeskError converted = ConvertWhereClauseToQueryString(whereClause, queryText, criteriaValues, filters);
        // Runs only after a conversion that succeeded, so an earlier error is not overwritten by
        // the result of this check.
        if (converted.IsSuccess()) converted = CheckMetadataCriteria(criteriaValues, getAppType());
        // Raised, not returned: the browse dispatch's tail catches it and answers the request.
        if (converted.IsError()) throw converted.Push(IDX_HERE);

        for (const databrowse::FilteredBrowseCriteriaValue& value : criteriaValues) {
            std::string text;
            (void)value.serialize(text, false);  // a criterion value always has a text form
            m_logger.DebugLvl(4, caller, "Extra criteria filters [%s]", text.c_str());
            // The texts are joined in the order of the values, so the same values in another order
            // make another key and a separate entry.
            filtersText += text;
        }

        const auto key = std::make_pair(filtersText, queryText);
        auto entry = processors.find(key);
        if (entry == processors.end()) {
            entry = processors.emplace(key, QueryResultProcessors_t()).first;
            // Set once, when the entry is made. Later queries reach the entry only with the same
            // filters text, so they have nothing to add to it.
            entry->second.filterCriteriaValues = criteriaValues;
            m_logger.DebugLvl(5, caller, "Unique query [%s], filters [%s]", queryText.c_str(), filtersText.c_str());
        }
        QueryResultProcessors_t& entryProcessors = entry->second;
        const std::string& queryId = query.get(Query::kQueryId);

        if (kind == databrowse::QUERY_KIND_DATA) {
            const auto paging = query.get(Query::kDataParam).get(databrowse::DataParam::kPaging);
            const auto sort = query.get(Query::kDataParam).get(databrowse::DataParam::kSortParam);
            const uint32_t count = BrowseRequestView::PageCountOf(paging);
            const uint32_t start = BrowseRequestView::PageStartOf(paging);
            // Any value other than 0 counts as set.
            const bool order = sort.get(databrowse::SortParam::kOrder) != 0;
            std::vector<databrowse::FilteredBrowseField> sortFields = SortFieldsOf(query);
            // Read from the query again and not taken from the clause that was given to the
            // conversion, so the processor holds the criteria as the request now states them.
            std::vector<databrowse::Criteria> heldClause = WhereClauseOf(query);
            (void)entryProcessors.dataProcessor.Initialize(queryId, static_cast<int>(count), start, sortFields, order,
                                                           heldClause);  // always succeeds
            // The empty query text marks a state that no data query has filled yet. Once the text
            // is set below, later data queries leave the paging, sort and filter key alone, so
            // these keep belonging to one and the same query.
            if (state.queryText.empty()) {
                (void)state.queryResultProcessors.dataProcessor.Initialize(queryId, static_cast<int>(count), start,
                                                                           sortFields, order, heldClause);
                state.filteredBrowseFields = sortFields;
                state.sortOrder = order;
                state.requestedCount = count;
                state.pagingStart = start;
                state.pagingText = paging.get(databrowse::BrowsePaging::kStartName);
                state.queryText = queryText;
                state.criteriaValues = criteriaValues;
                state.filterKey = filtersText;
            }
        } else if (kind == databrowse::QUERY_KIND_AGGREGATE) {
            databrowse::AggregateParam param(query.get(Query::kAggregateParam).message());
            AggrQueryResultProcessor aggregate;
            (void)aggregate.Initialize(queryId, param);  // always succeeds
            // Aggregates pile up, in the entry and in the state. The state's list takes those of
            // every key, so two count queries with different texts make one processor in each
            // entry and two in the state.
            entryProcessors.aggrProcessors.push_back(aggregate);
            state.queryResultProcessors.aggrProcessors.push_back(aggregate);
        } else if (kind == databrowse::QUERY_KIND_TOP_BOTTOM) {
            databrowse::TopBottomParam param(query.get(Query::kTopBottomParam).message());
            TopBottomAggrQProcessor topBottom;
            (void)topBottom.Initialize(queryId, param);  // always succeeds
            // There is one place for a top/bottom processor in the entry and one in the state, so
            // a later query of this kind takes the place of an earlier one.
            entryProcessors.topBottomProcessor = topBottom;
            state.queryResultProcessors.topBottomProcessor = topBottom;
        }
    }
    return KeskError();
}

}  // namespace I2
