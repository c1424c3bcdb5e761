// The result processors of one converted query: a data processor (pages of matching items,
// sorted through a sort cache when the query names sort fields, collected into a result-set
// cache for paging), aggregate processors (maximum, minimum, average, sum or count of a field,
// per group when the query groups) and a top/bottom processor (the N items with the largest
// value of a field). The operation that evaluates the query feeds every matching row to each
// processor, then lets each one answer. QueryResultProcessors_t holds the processors of one query
// by value; QResultProcessorsMap_t keeps one per pair (filters text, query text).
//
// Calling order: the query conversion initialises each processor; a data processor gets its
// caches (InitializeCache) before the scan; the scan hands every admitted row to each processor
// (ProcessQueryResult); then the data processor is finalised and sends its page, the top/bottom
// and aggregate processors send their results once.
//
// Copies. Processors are copied or moved while the query conversion builds them into the map and
// when an operation takes them for its scan, before any row. A copied data processor collects
// into the same result-set cache as its original (the session cache owns it); every processor
// owns its own accumulators and kept entries. The directory maps belong to the filtered browse.
//
// Thread rules: a processor belongs to the request that converted its query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/BrowseState.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/BrowseEnums.h"
#include "messages/databrowseMessages.h"

namespace I2 {

class BrowseResponseHandler;
class CTreeCursorBase;
class DbView;
class FSAppResponseFormatter;
class FSView;
class QPathCache;
class ResultSet;
class ResultSetCache;
class TreeMap;
struct VersionFilters_t;

enum QueryProcessorType_t : int32_t {
    DATA_QUERY_PROCESSOR = 0,
    AGGR_QUERY_PROCESSOR = 1,
    TOPBOTTOM_QUERY_PROCESSOR = 2,
};

class QueryResultProcessor {
public:
    explicit QueryResultProcessor(QueryProcessorType_t type) : m_type(type) {}
    QueryResultProcessor(const QueryResultProcessor&) = default;
    QueryResultProcessor(QueryResultProcessor&&) = default;
    QueryResultProcessor& operator=(const QueryResultProcessor&) = default;
    QueryResultProcessor& operator=(QueryResultProcessor&&) = default;

    // Takes one matching row (its view, cursor and version id) into the processor.
    virtual KeskError ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t versionId,
                                         FSAppResponseFormatter* formatter, BrowseResponseHandler* handler) = 0;

    QueryProcessorType_t GetType() const { return m_type; }
    const std::string& GetQueryId() const { return m_queryId; }

protected:
    // Processors live by value inside QueryResultProcessors_t; none is deleted through the base.
    ~QueryResultProcessor() = default;

    std::string m_queryId;
    QueryProcessorType_t m_type;
    Utils::DbgLogger m_logger;
};

class DataQueryResultProcessor final : public QueryResultProcessor {
public:
    // Requested counts from this one up (taken as unsigned, so -1 too) mean "every row, sent at
    // once" instead of collected for paging.
    static constexpr uint32_t kSendEveryRow = 0x7fffffff;

    DataQueryResultProcessor() : QueryResultProcessor(DATA_QUERY_PROCESSOR) {}
    DataQueryResultProcessor(const DataQueryResultProcessor& other);
    DataQueryResultProcessor(DataQueryResultProcessor&& other) noexcept;
    DataQueryResultProcessor& operator=(const DataQueryResultProcessor& other);
    ~DataQueryResultProcessor() = default;

    // Records the query's paging, sort fields, order and where clause; the processor is
    // initialised from then on. Success.
    KeskError Initialize(const std::string& queryId, int requestedCount, unsigned int pagingStart,
                         std::vector<databrowse::FilteredBrowseField>& sortFields, bool order,
                         std::vector<databrowse::Criteria>& whereClause);
    // Sets up the sort cache (sort fields given) under name in directory, and the result-set
    // cache the results are collected into. Not initialised: success, nothing done. 22 when the
    // sort cache refuses its settings (the result-set cache is then not kept).
    // expectedRows: about how many rows the scan will hand over (0: unknown).
    KeskError InitializeCache(const std::string& name, const std::string& directory, ResultSetCache* cache,
                              size_t expectedRows = 0);

    // Sorted query: the row's sort key goes to the sort cache. Unsorted with a bounded count: the
    // version id goes to the result-set cache. Unsorted and unbounded: the row's item is sent at
    // once. Not initialised: nothing.
    KeskError ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t versionId,
                                 FSAppResponseFormatter* formatter, BrowseResponseHandler* handler) override;
    // Sorted query: closes the sort cache and puts its version ids, in order, into the result-set
    // cache in place of what it held.
    KeskError FinalizeResults();
    // Sends the processor's page of results (paging start, requested count) as items, then
    // flushes the handler. The request's session cache is touched once more (marked in use; the
    // request's tail releases it). The version filters are not consulted.
    KeskError SendPageResults(DbView* view, VersionFilters_t& filters, ResultSet* results,
                              BrowseResponseHandler* handler, FSAppResponseFormatter* formatter,
                              databrowse::BrowseRequest& request);
    // Sends one item formed by the caller under the query's id; nothing when not initialised.
    KeskError SendResult(BrowseResponseHandler* handler, databrowse::BrowseData& item);

    bool IsInitialized() const { return m_initialized; }
    std::vector<databrowse::Criteria>& GetWhereClause() { return m_whereClause; }
    // Empty for an unsorted query.
    const std::vector<databrowse::FilteredBrowseField>& GetSortFields() const { return m_sortFields; }
    // True: ascending.
    bool GetOrder() const { return m_order; }
    // Where the page ends among the sorted places: its start and its count, the count taken as an
    // unsigned number as SendPageResults bounds the page.
    uint64_t GetPageEnd() const { return uint64_t{m_pagingStart} + static_cast<uint32_t>(m_requestedCount); }

private:
    void CopySortCacheAndScalars(const DataQueryResultProcessor& other);

    // A copy takes the sort cache's settings, never its records: a sort has one owner, and
    // processors are copied before any row.
    TVarlenSortCache m_sortCache;
    ResultSetCache* m_resultSetCache = nullptr;  // not owned
    std::vector<databrowse::FilteredBrowseField> m_sortFields;
    bool m_order = false;
    int32_t m_requestedCount = 0;
    uint32_t m_pagingStart = 0;
    bool m_initialized = false;
    uint64_t m_reservedCounter1 = 0;  // carried with the processor; nothing reads them
    uint64_t m_reservedCounter2 = 0;
    std::vector<databrowse::Criteria> m_whereClause;
};

// One accumulator of an aggregate query.
struct AggregateData {
    AggregateData() = default;
    // The minimum starts at all ones so that the first value wins; every other type at 0.
    explicit AggregateData(databrowse::AggrType type)
        : value(type == databrowse::AGGR_TYPE_MINIMUM ? UINT64_MAX : 0) {}

    uint64_t value = 0;
    uint64_t count = 0;
};

class AggrQueryResultProcessor final : public QueryResultProcessor {
public:
    AggrQueryResultProcessor() : QueryResultProcessor(AGGR_QUERY_PROCESSOR) {}
    AggrQueryResultProcessor(const AggrQueryResultProcessor&) = default;
    AggrQueryResultProcessor(AggrQueryResultProcessor&&) = default;
    AggrQueryResultProcessor& operator=(const AggrQueryResultProcessor&) = default;
    AggrQueryResultProcessor& operator=(AggrQueryResultProcessor&&) = default;
    ~AggrQueryResultProcessor() = default;

    // Takes the query id and the aggregate's type, field and (when present) group-by field.
    KeskError Initialize(const std::string& queryId, databrowse::AggregateParam& param);
    // Adds the row's value of the aggregate field to its group's accumulator (or the ungrouped one).
    KeskError ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t versionId,
                                 FSAppResponseFormatter* formatter, BrowseResponseHandler* handler) override;
    // The result of one accumulator: the average divides by the count (0 over no rows); the
    // other types answer the value.
    uint64_t GetAggrQueryResult(const AggregateData* data) const;
    // Sends the result (one per group, in ascending group order, when grouped). Once, after the
    // last row. The formatter is not used.
    KeskError SendResult(BrowseResponseHandler* handler, FSAppResponseFormatter* formatter);

    void SetDirectoryMap(TreeMap* directoryMap) { m_directoryMap = directoryMap; }
    bool IsGrouped() const { return m_grouped; }
    int32_t GetAggrType() const { return m_aggrType; }
    // The field whose value each row adds (databrowse::FilteredBrowseField).
    int32_t GetAggrField() const { return m_aggrField; }
    const AggregateData& GetTotals() const { return m_totals; }

private:
    int32_t m_aggrType = 0;      // databrowse::AggrType
    int32_t m_aggrField = 0;     // databrowse::FilteredBrowseField
    int32_t m_groupByField = 0;  // written only when the query groups
    std::map<std::string, AggregateData> m_groups;  // made on the first row of each group
    bool m_grouped = false;
    AggregateData m_totals;
    TreeMap* m_directoryMap = nullptr;  // not owned
};

class TopBottomAggrQProcessor final : public QueryResultProcessor {
public:
    TopBottomAggrQProcessor() : QueryResultProcessor(TOPBOTTOM_QUERY_PROCESSOR) {}
    TopBottomAggrQProcessor(const TopBottomAggrQProcessor&) = default;
    TopBottomAggrQProcessor(TopBottomAggrQProcessor&&) = default;
    TopBottomAggrQProcessor& operator=(const TopBottomAggrQProcessor&) = default;
    ~TopBottomAggrQProcessor() = default;

    // Takes the query id and the parameters (field, N); enables the processor.
    KeskError Initialize(const std::string& queryId, databrowse::TopBottomParam& param);
    // Keeps the row when its value of the field is among the N largest so far (a later row wins
    // over an earlier one of the same value). Not enabled: nothing.
    KeskError ProcessQueryResult(DbView* view, CTreeCursorBase& row, uint64_t versionId,
                                 FSAppResponseFormatter* formatter, BrowseResponseHandler* handler) override;
    // Sends the kept rows as items, largest value first, and keeps copies of them in the query
    // path's cache (when given) in place of what it held; with no kept rows the cache stays as it
    // was. 1001 when a kept version is no longer in the view. Not enabled: nothing.
    KeskError SendResult(FSView* view, BrowseResponseHandler* handler, FSAppResponseFormatter* formatter,
                         QPathCache* pathCache);

    void SetDirectoryMap(TreeMap* directoryMap) { m_directoryMap = directoryMap; }
    bool IsEnabled() const { return m_enabled; }
    const std::multimap<uint64_t, uint64_t>& GetKeptItems() const { return m_keptItems; }

private:
    std::multimap<uint64_t, uint64_t> m_keptItems;  // field value -> version id, the N largest
    databrowse::TopBottomParam m_param;
    bool m_enabled = false;
    TreeMap* m_directoryMap = nullptr;  // not owned
};

struct QueryResultProcessors_t {
    std::vector<databrowse::FilteredBrowseCriteriaValue> filterCriteriaValues;
    DataQueryResultProcessor dataProcessor;
    std::vector<AggrQueryResultProcessor> aggrProcessors;  // in request order
    TopBottomAggrQProcessor topBottomProcessor;
};

}  // namespace I2
