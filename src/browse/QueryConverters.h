// The converters from a browse request's filters to the query language (indexdb/QueryParser.h):
// a where clause becomes terms the view search evaluates, plus the criteria that are instead
// tested row by row; a user's access info becomes one term. Pure functions of their arguments;
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "base/KeskError.h"

namespace databrowse {
class Criteria;
class FilteredBrowseCriteriaValue;
}  // namespace databrowse

namespace I2 {

struct VersionFilters_t;

// Criterion ids of a where clause (the FilteredBrowseField of its value) and their operators.
namespace CriterionId {
constexpr int64_t kName = 0;               // the item's name: patterns with '*' and '?'
constexpr int64_t kModificationTime = 1;   // seconds
constexpr int64_t kSize = 2;               // the application size, bytes
constexpr int64_t kStubbed = 3;            // tested row by row
constexpr int64_t kFailed = 4;             // the item failed to back up
constexpr int64_t kLastModified = 12;      // the modification time as well
constexpr int64_t kExtension = 26;         // the name's extension, without its dot
constexpr int64_t kItemKind = 38;          // "file", "folder", "stub", "viewlink": tested row by row
constexpr int64_t kDeleted = 75;           // the item was deleted
constexpr int64_t kDeletedInRange = 92;    // deleted within the request's time range
constexpr int64_t kOrderKey = 102;         // the version's order key: tested row by row
constexpr int64_t kMetadataPattern = 143;  // tested by the table-object application
}  // namespace CriterionId

// The one application that tests criterion kMetadataPattern (IdxFSApp::FilterByMetadata).
constexpr unsigned long kTableObjectAppType = 200101;

namespace CriterionOperator {
constexpr int64_t kLess = 1;
constexpr int64_t kLessOrEqual = 2;
constexpr int64_t kGreater = 3;
constexpr int64_t kGreaterOrEqual = 4;
constexpr int64_t kAnyOf = 5;  // one of the value texts
constexpr int64_t kIs = 9;
constexpr int64_t kIsNot = 10;
}  // namespace CriterionOperator

// Converts criteria into query (terms joined by " AND "; empty when no criterion has one) and
// rowCriteria (the criteria tested row by row, in order: ids 3, 38, 102 and 143). A name value may
// hold alternatives joined by " OR ". filters: a criterion on failed items lets failed versions
// through. 22 for a criterion that names no field, names one neither the language nor the row
// test knows, or asks what its field cannot take (an operator, a value, a combination the row
// test would pass over); query and rowCriteria are then left as they were.
KeskError ConvertWhereClauseToQueryString(std::vector<databrowse::Criteria>& criteria, std::string& query,
                                          std::vector<databrowse::FilteredBrowseCriteriaValue>& rowCriteria,
                                          VersionFilters_t& filters);

// The term that limits results to what the user access info (SIDs separated by blanks) may read:
// "access:{sid,...}", empty SIDs left out.
std::string ConvertAccessInfoToQueryString(const std::string& userAccessInfo);

}  // namespace I2
