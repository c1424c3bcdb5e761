// BrowseState is the working state of one browse operation as core reads and sets it: one per
// request in the browse dispatch, filled by the query conversion and read by the operations. The
// operations take it as browse_info_t (results/BrowseInfo.h), which adds the result processors of
// the converted data query; core makes neither itself, the results subsystem registers their maker
// (core/BrowseOperations.h). It is never copied.
// QueryOptions are the options of one query evaluation, passed by value. Both belong to one
// worker; nothing inside is locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "indexdb/SystemScanTable.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2 {

class CTreeRowStore;
struct QueryResultProcessors_t;

// The result processors of a request's converted queries, one entry per pair (filters text, query
// text); the processors are the results subsystem's (results/ResultProcessors.h).
using QResultProcessorsMap_t = std::map<std::pair<std::string, std::string>, QueryResultProcessors_t>;

struct BrowseState {
    // Every version of an item, where one per item is the default.
    static constexpr uint8_t kAllVersions = 255;

    BrowseState() = default;
    BrowseState(const BrowseState&) = delete;
    BrowseState& operator=(const BrowseState&) = delete;

    uint64_t requestedCount = 0;  // the data query's paging count, reduced to 32 bits (-1: 4294967295)
    uint64_t pagingStart = 0;     // the data query's paging start, reduced to 32 bits
    std::string pagingText;
    bool sortOrder = false;                     // the flag of the query's field list
    std::vector<databrowse::FilteredBrowseField> filteredBrowseFields;  // the ids asked for
    std::string queryText;                      // the query language made from the where clause
    uint64_t unusedWord = 0;
    uint8_t perItemVersions = 1;
    std::vector<databrowse::FilteredBrowseCriteriaValue> criteriaValues;  // of the where clause
    std::string filterKey;  // a blank followed by the criteria values: pairs filters with the query
    bool skipBucketSort = false;
    bool secondFlag = false;
    SystemScanTable systemScanTable;
    bool forceFullScan = false;
};

struct QueryOptions {
    bool skipMountPoints = false;  // restore sets it from browse option 43
    bool secondFlag = false;
    uint32_t orbinNumber = 0;      // installation number; find sets it from the request
    // When given, a query of one parent term (a folder's children) also keeps the matching rows
    // whole here, so that the walk of the result reads none of them again; any other query leaves
    // it empty. Borrowed: it must outlive the evaluation.
    CTreeRowStore* keptRows = nullptr;
    // The version-table columns keptRows keeps (a bit each); a walk reads any other from the
    // table, one lookup per row. The walk's own choice: the columns it reads of every row.
    uint64_t keptColumns = ~uint64_t{0};
    // Whether the walk asks the name of every row kept (a sort by name): the names are then read
    // beside the rows and kept with the view. A walk that names only its page's items leaves it.
    bool keptNames = true;
};

}  // namespace I2
