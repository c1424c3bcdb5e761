// The searching operations' shared tests: a result narrowed to the valid archive files, and the
// metadata filter that file systems do not have.
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"

namespace I2 {

KeskError IdxFSApp::TryReduceFilteredResultSet(FSView* view, databrowse::BrowseRequest& /*request*/, ResultSet& result,
                                               VersionFilters_t& filters) {
    const std::string ids = filters.afileFilter.validAfiles.getValidIds(",");
    // No ids: the filter names no archive file, which admits them all; nothing to narrow to
    // (and "afile:" alone is no query).
    if (ids.empty()) return KeskError();
    std::string query = ids.find(',') == std::string::npos ? "afile:" + ids : "afile:{" + ids + "}";
    ResultSet narrowed;
    KeskError err = ParseAndEvaluateQuery(view, query, narrowed, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    if (narrowed.Size() >= result.Size()) return KeskError();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(-1, caller, "Intersecting filtered results of size [%llu] with results of afile filter query [%s] of size [%llu]",
                      static_cast<unsigned long long>(result.Size()), query.c_str(),
                      static_cast<unsigned long long>(narrowed.Size()));
    result.Intersect(narrowed);
    m_logger.DebugLvl(-1, caller, "Filtered results size [%llu]", static_cast<unsigned long long>(result.Size()));
    return KeskError();
}

// File systems keep nothing for a metadata filter: the result stays as it is.
void IdxFSApp::FilterByMetadata(FSView*, std::vector<databrowse::FilteredBrowseCriteriaValue>&, QueryResult&) {}

}  // namespace I2
