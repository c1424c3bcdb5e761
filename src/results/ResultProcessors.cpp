/*
 * Turns the rows matched by a query into its answers: pages of items, aggregate numbers, or the
 * items with the largest values. Rows arrive one at a time through ProcessQueryResult, where the
 * formatter extracts a key or value, and each processor stores only what its answer needs, mostly
 * version ids and running totals. Items are formed from the stored ids when results are sent,
 * except for unsorted, unbounded data queries, which send each row at once. Errors from the
 * formatter or handler stop the current call and go back to the caller with this location pushed
 * on.
 */
#include "results/ResultProcessors.h"

#include <utility>

#include "core/SortTieBreak.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/FSView.h"
#include "results/FSAppResponseFormatter.h"
#include "results/QPathCache.h"
#include "results/ResultSetCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

// Copies take the sort cache's settings, the result-set cache pointer (both then name the same
// cache) and the scalars; the lists are copied or moved by the caller.
void DataQueryResultProcessor::CopySortCacheAndScalars(const DataQueryResultProcessor& other) {
    m_sortCache.CopySettingsFrom(other.m_sortCache);
    m_resultSetCache = other.m_resultSetCache;
    m_order = other.m_order;
    m_requestedCount = other.m_requestedCount;
    m_pagingStart = other.m_pagingStart;
    m_initialized = other.m_initialized;
    m_reservedCounter1 = other.m_reservedCounter1;
    m_reservedCounter2 = other.m_reservedCounter2;
}

DataQueryResultProcessor::DataQueryResultProcessor(const DataQueryResultProcessor& other)
    : QueryResultProcessor(other), m_sortFields(other.m_sortFields), m_whereClause(other.m_whereClause) {
    CopySortCacheAndScalars(other);
}

// Reading other after the moves is sound: the base move takes only base members and the two lists
// are moved by name, so the sort cache and scalars are still intact when they are copied. Being
// noexcept, an exception thrown while copying the settings would end the program.
DataQueryResultProcessor::DataQueryResultProcessor(DataQueryResultProcessor&& other) noexcept
    : QueryResultProcessor(std::move(other)),
      m_sortFields(std::move(other.m_sortFields)),
      m_whereClause(std::move(other.m_whereClause)) {
    CopySortCacheAndScalars(other);
}

// Also serves assignment from temporaries: the class declares no move assignment, so the lists are
// copied in that case too.
DataQueryResultProcessor& DataQueryResultProcessor::operator=(const DataQueryResultProcessor& other) {
    if (this == &other) return *this;
    QueryResultProcessor::operator=(other);
    CopySortCacheAndScalars(other);
    m_sortFields = other.m_sortFields;
    m_whereClause = other.m_whereClause;
    return *this;
}

KeskError DataQueryResultProcessor::Initialize(const std::string& queryId, int requestedCount,
                                               unsigned int pagingStart,
                                               std::vector<databrowse::FilteredBrowseField>& sortFields, bool order,
                                               std::vector<databrowse::Criteria>& whereClause) {
    m_queryId = queryId;
    m_requestedCount = requestedCount;
    m_pagingStart = pagingStart;
    // Must be set before InitializeCache, which reads the list to decide whether a sort is needed
    // and how many parts a key has.
    m_sortFields = sortFields;
    m_order = order;
    m_whereClause = whereClause;
    m_initialized = true;
    return KeskError();
}

KeskError DataQueryResultProcessor::InitializeCache(const std::string& name, const std::string& directory,
                                                    ResultSetCache* cache, size_t expectedRows) {
    if (!m_initialized) return KeskError();
    if (!m_sortFields.empty()) {
        // Each record's value is the 8-byte version id; the cache reads back in the query's order.
        const int ret = m_sortCache.Initialize(static_cast<uint32_t>(m_sortFields.size()) + kPathTieBreakParts, sizeof(uint64_t), name,
                                               directory, m_order, true, nullptr);
        if (ret != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Initialize sort cache, ret [%d]", ret);
        }
        m_sortCache.Reserve(expectedRows);
    }
    // Reached only once the sort cache, if one is needed, has accepted its settings. Unsorted
    // queries need this pointer as well, since their version ids go straight into it.
    m_resultSetCache = cache;
    return KeskError();
}

KeskError DataQueryResultProcessor::ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t versionId,
                                                       FSAppResponseFormatter* formatter,
                                                       BrowseResponseHandler* handler) {
    if (!m_initialized) return KeskError();
    // Sorting is tested before the count, so a sorted query is never sent row by row, even with a
    // count of -1: its order is known only after the last row.
    if (!m_sortFields.empty()) {
        KeskError err = formatter->FillSortKey(view, &row, &m_sortCache, m_sortFields);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    // Taken as unsigned, a negative count is as unbounded as the largest one.
    if (static_cast<uint32_t>(m_requestedCount) < kSendEveryRow) {
        // A count of 50 collects the id here, while 0x7fffffff or -1 skips this branch and sends
        // the item now. Without a result-set cache the row is dropped and success returned.
        if (m_resultSetCache != nullptr) m_resultSetCache->Add(versionId);
        return KeskError();
    }
    databrowse::BrowseData item;
    KeskError err = formatter->FormResponseItem(view, row, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = handler->HandleDataQueryResult(m_queryId, std::move(item));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Call after the last row and before the page is sent. With paging start 100 and count 50, the
// sort cache is asked for the first 150 records; the start is widened to 64 bits before the
// addition so that a count of -1, taken as 4294967295, cannot wrap the sum.
KeskError DataQueryResultProcessor::FinalizeResults() {
    // An unsorted query has nothing to finalise: its ids were collected, or its items sent, as the
    // rows came in.
    if (!m_initialized || m_sortFields.empty()) return KeskError();
    // Only the records up to the page's end are ordered now; the set orders the rest if a later
    // page or another reader needs them. An unsorted cache reads back nothing, which the page then
    // shows.
    (void)m_sortCache.CloseFirst(uint64_t{m_pagingStart} + static_cast<uint32_t>(m_requestedCount));
    if (m_resultSetCache == nullptr) return KeskError();
    m_resultSetCache->PickResultsFromSortCache(m_sortCache, true);
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Data query returned [%llu] results",
                      static_cast<unsigned long long>(m_resultSetCache->GetResults().Size()));
    return KeskError();
}

// Needs a non-null result set, already finalised if the query is sorted. An error while forming or
// handing over an item returns before the flush, with the earlier items already given to the
// handler.
KeskError DataQueryResultProcessor::SendPageResults(DbView* view, VersionFilters_t&, ResultSet* results,
                                                    BrowseResponseHandler* handler, FSAppResponseFormatter* formatter,
                                                    databrowse::BrowseRequest& request) {
    if (!m_initialized) return KeskError();
    // Marks the session's cache in use once more; the request's tail gives it back.
    SessionCache* session = nullptr;
    (void)GetCacheForSession(request.get(databrowse::BrowseRequest::kSession).get(databrowse::BrowseSession::kSid),
                             BROWSE_OP_FIND, session, true);
    // The count bounds the page as an unsigned number, as it bounds the collection.
    const uint32_t pageSize = static_cast<uint32_t>(m_requestedCount);
    for (const uint64_t id : results->Places(m_pagingStart, pageSize)) {
        databrowse::BrowseData item;
        // Only the version id was kept from the scan, so the formatter is called with the id
        // instead of a cursor.
        KeskError err = formatter->FormResponseItem(view, static_cast<VERSIONTYPE>(id), item);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = handler->HandleDataQueryResult(m_queryId, std::move(item));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    (void)handler->FlushAll();  // a failed send of the page is the requester's to notice
    return KeskError();
}

KeskError DataQueryResultProcessor::SendResult(BrowseResponseHandler* handler, databrowse::BrowseData& item) {
    if (!m_initialized) return KeskError();
    // The item is passed as an lvalue, not moved, because it belongs to the caller.
    return handler->HandleDataQueryResult(m_queryId, item);
}

KeskError AggrQueryResultProcessor::Initialize(const std::string& queryId, databrowse::AggregateParam& param) {
    m_queryId = queryId;
    m_aggrType = static_cast<int32_t>(param.get(databrowse::AggregateParam::kAggregateType));
    m_aggrField = static_cast<int32_t>(param.get(databrowse::AggregateParam::kField));
    // Without a group-by parameter the processor stays ungrouped, and rows go to the single total.
    if (param.has(databrowse::AggregateParam::kGroupBy)) {
        m_grouped = true;
        m_groupByField = static_cast<int32_t>(param.get(databrowse::AggregateParam::kGroupBy));
    }
    // Has to follow the assignment of m_aggrType, which decides the starting value: all ones for a
    // minimum, otherwise 0.
    m_totals = AggregateData(static_cast<databrowse::AggrType>(m_aggrType));
    return KeskError();
}

// Both the value and the group are read before any accumulator changes, so a row that fails leaves
// no trace in the counts.
KeskError AggrQueryResultProcessor::ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t,
                                                       FSAppResponseFormatter* formatter, BrowseResponseHandler*) {
    unsigned long value = 0;
    KeskError err = formatter->GetValueForAggrField(view, row, static_cast<databrowse::FilteredBrowseField>(m_aggrField),
                                                    value);
    if (err.IsError()) return err.Push(IDX_HERE);
    AggregateData* data = &m_totals;
    if (m_grouped) {
        std::string group;
        err = formatter->GetValueForGroupByField(view, row, static_cast<databrowse::FilteredBrowseField>(m_groupByField),
                                                 group);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The accumulator is built only for a group's first row; later rows get the existing one.
        // The pointer is used just for this row.
        data = &m_groups.try_emplace(group, static_cast<databrowse::AggrType>(m_aggrType)).first->second;
    }
    // Counted for every aggregate type, because the count is sent along with the value and an
    // average divides by it.
    ++data->count;
    switch (m_aggrType) {
        case databrowse::AGGR_TYPE_MAXIMUM:
            if (data->value < value) data->value = value;
            break;
        case databrowse::AGGR_TYPE_MINIMUM:
            if (value < data->value) data->value = value;
            break;
        case databrowse::AGGR_TYPE_AVERAGE:
        case databrowse::AGGR_TYPE_SUM:
            // An average keeps only the running sum here and is divided when read: 10, 20 and 40
            // leave value 70 and count 3.
            data->value += value;  // wraps at 2^64
            break;
        case databrowse::AGGR_TYPE_COUNT:
            ++data->value;
            break;
        default:
            break;
    }
    return KeskError();
}

uint64_t AggrQueryResultProcessor::GetAggrQueryResult(const AggregateData* data) const {
    // Integer division drops the fraction, so a sum of 70 over 3 rows answers 23.
    if (m_aggrType != databrowse::AGGR_TYPE_AVERAGE) return data->value;
    // An average over no rows is 0, not a division by zero.
    return data->count == 0 ? 0 : data->value / data->count;
}

KeskError AggrQueryResultProcessor::SendResult(BrowseResponseHandler* handler, FSAppResponseFormatter*) {
    std::map<std::string, std::map<std::string, databrowse::AggregateResult>> results;
    auto add = [&](const std::string& group, const AggregateData& data) {
        // The outer key is the group, and the inner key is always the empty string. An ungrouped
        // query uses the empty string for both.
        databrowse::AggregateResult& result = results[group][std::string()];
        result.set(databrowse::AggregateResult::kGroupValue, group);
        result.set(databrowse::AggregateResult::kValue, static_cast<int64_t>(GetAggrQueryResult(&data)));
        result.set(databrowse::AggregateResult::kCount, static_cast<int64_t>(data.count));
    };
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (!m_grouped) {
        add(std::string(), m_totals);
        m_logger.DebugLvl(-1, fn, "Aggregate query Id [%s] result is [%llu]", m_queryId.c_str(),
                          static_cast<unsigned long long>(GetAggrQueryResult(&m_totals)));
    } else {
        // A grouped query that saw no rows has no groups, so the handler receives an empty map,
        // whereas an ungrouped one always sends one result.
        for (const auto& [group, data] : m_groups) {
            add(group, data);
            m_logger.DebugLvl(-1, fn, "Aggregate query Id [%s] group by [%s] result is [%llu]", m_queryId.c_str(),
                              group.c_str(), static_cast<unsigned long long>(GetAggrQueryResult(&data)));
        }
    }
    KeskError err = handler->HandleAggregateQueryResult(m_queryId, results);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError TopBottomAggrQProcessor::Initialize(const std::string& queryId, databrowse::TopBottomParam& param) {
    m_queryId = queryId;
    m_param = param;
    m_enabled = true;
    return KeskError();
}

// The kept rows form a multimap ordered by value, so the smallest is at the front and the row to
// drop is found without a search.
KeskError TopBottomAggrQProcessor::ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t versionId,
                                                      FSAppResponseFormatter* formatter, BrowseResponseHandler*) {
    if (!m_enabled) return KeskError();
    unsigned long value = 0;
    KeskError err = formatter->GetValueForTopBottomField(
        view, row, static_cast<databrowse::FilteredBrowseField>(m_param.get(databrowse::TopBottomParam::kField)), value);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Equal values keep insertion order, so the earliest of the smallest goes first. A negative N
    // taken as unsigned keeps every row.
    m_keptItems.emplace(value, versionId);
    // The casts extend the sign before the value becomes unsigned: -1 turns into 2^64 - 1, a limit
    // the map never reaches.
    const uint64_t keep = static_cast<uint64_t>(static_cast<int64_t>(
        static_cast<int32_t>(m_param.get(databrowse::TopBottomParam::kCount))));
    // One row was added, so removing one restores the limit. With N = 2 and values 5, 9, 7, the
    // third row makes three entries and 5 is dropped, leaving 7 and 9. With N = 0 each row is
    // removed as soon as it is added.
    if (m_keptItems.size() > keep) m_keptItems.erase(m_keptItems.begin());
    return KeskError();
}

KeskError TopBottomAggrQProcessor::SendResult(FSView* view, BrowseResponseHandler* handler,
                                              FSAppResponseFormatter* formatter, QPathCache* pathCache) {
    if (!m_enabled) return KeskError();
    if (!m_keptItems.empty() && pathCache != nullptr) pathCache->ClearTopBottomCache();
    // Walking backwards gives the largest value first and, among equal values, the row that was
    // added last.
    for (auto kept = m_keptItems.rbegin(); kept != m_keptItems.rend(); ++kept) {
        // Only version ids were kept, so each row is looked up again in this view, which must
        // still hold it.
        VersionTableCursor* version = view->GetVersionTable()->SearchByVersionId(kept->second, kCompareExact);
        if (!version->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find version table record for version id %llu",
                                           static_cast<unsigned long long>(kept->second));
        }
        databrowse::BrowseData item;
        KeskError err = formatter->FormResponseItem(view, *version, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Must come before the item is moved to the handler below. If a later row fails, the cache
        // keeps the items added so far.
        if (pathCache != nullptr) pathCache->UpdateTopBottomCache(item);  // the cache keeps its own copy
        err = handler->HandleDataQueryResult(m_queryId, std::move(item));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
