#include "results/ResultProcessors.h"

#include "core/NotSupportedYet.h"
#include "results/ResultSetCache.h"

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

DataQueryResultProcessor::DataQueryResultProcessor(DataQueryResultProcessor&& other) noexcept
    : QueryResultProcessor(std::move(other)),
      m_sortFields(std::move(other.m_sortFields)),
      m_whereClause(std::move(other.m_whereClause)) {
    CopySortCacheAndScalars(other);
}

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
    m_sortFields = sortFields;
    m_order = order;
    m_whereClause = whereClause;
    m_initialized = true;
    return KeskError();
}

KeskError DataQueryResultProcessor::InitializeCache(const std::string& directory, const std::string& name,
                                                    ResultSetCache* cache) {
    if (!m_initialized) return KeskError();
    if (!m_sortFields.empty()) {
        // Each record's value is the 8-byte version id; the cache sorts in the query's order.
        const int ret = m_sortCache.Initialize(static_cast<uint32_t>(m_sortFields.size()), sizeof(uint64_t), name,
                                               directory, m_order, true, nullptr);
        if (ret != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to Initialize sort cache, ret [%d]", ret);
        }
    }
    m_resultSetCache = cache;
    return KeskError();
}

KeskError DataQueryResultProcessor::ProcessQueryResult(DbView*, CTreeCursorBase&, uint64_t versionId,
                                                       FSAppResponseFormatter*, BrowseResponseHandler*) {
    if (!m_initialized) return KeskError();
    if (!m_sortFields.empty()) return NotSupportedYet(IDX_HERE, "DataQueryResultProcessor sort key");
    if (static_cast<uint32_t>(m_requestedCount) >= kSendEveryRow) {
        return NotSupportedYet(IDX_HERE, "DataQueryResultProcessor immediate result");
    }
    if (m_resultSetCache != nullptr) m_resultSetCache->Add(versionId);
    return KeskError();
}

KeskError AggrQueryResultProcessor::ProcessQueryResult(DbView*, CTreeCursorBase&, uint64_t, FSAppResponseFormatter*,
                                                       BrowseResponseHandler*) {
    return NotSupportedYet(IDX_HERE, "AggrQueryResultProcessor::ProcessQueryResult");
}

KeskError TopBottomAggrQProcessor::ProcessQueryResult(DbView*, CTreeCursorBase&, uint64_t, FSAppResponseFormatter*,
                                                      BrowseResponseHandler*) {
    if (!m_enabled) return KeskError();
    return NotSupportedYet(IDX_HERE, "TopBottomAggrQProcessor::ProcessQueryResult");
}

}  // namespace I2
