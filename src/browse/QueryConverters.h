// The converters from a browse request's filters to the query language (indexdb/QueryParser.h):
// a where clause becomes terms the view search evaluates, plus the criteria that are instead
// tested row by row; a user's access info becomes one term. Pure functions of their arguments;
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "base/KeskError.h"
#include "qualify/QueryCriteria.h"

namespace databrowse {
class Criteria;
class FilteredBrowseCriteriaValue;
}  // namespace databrowse

namespace I2 {

struct VersionFilters_t;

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

// A path as the query parser reads it in a term: the root of a '\' application (or, with
// doubleAnyRootBackslash, any lone '\' root) doubled first, then escaped.
std::string QueryPathTerm(const std::string& path, char separator, bool doubleAnyRootBackslash);

}  // namespace I2
