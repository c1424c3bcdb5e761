// The searching operations' shared tests: criteria values tested row by row, a result narrowed to
// the valid archive files, and the metadata filter that file systems do not have.
#include <strings.h>

#include <cstdlib>

#include "browse/QueryConverters.h"
#include "core/BrowseInfo.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/IndexTables.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::FilteredBrowseCriteriaValue;

// The verdict of one criterion: decided (pass or fail at once) or go on to the next.
enum class Verdict { kPass, kFail, kGoOn };

Verdict OrderKeyVerdict(uint64_t orderKey, int64_t op, const std::string& value) {
    const uint64_t bound = static_cast<uint64_t>(std::atol(value.c_str()));
    bool pass = false;
    switch (op) {
    case CriterionOperator::kLess: pass = orderKey < bound; break;
    case CriterionOperator::kLessOrEqual: pass = orderKey <= bound; break;
    case CriterionOperator::kGreater: pass = orderKey > bound; break;
    case CriterionOperator::kGreaterOrEqual: pass = orderKey >= bound; break;
    default: pass = false; break;
    }
    return pass ? Verdict::kPass : Verdict::kFail;
}

Verdict ItemKindVerdict(uint32_t flags, int64_t op, const std::string& value) {
    auto is = [&value](const char* kind) { return strcasecmp(value.c_str(), kind) == 0; };
    const bool folder = (flags & VersionFlags::kFolder) != 0;
    const bool stub = (flags & VersionFlags::kStub) != 0;
    if (is("stub") && op == CriterionOperator::kIs) return stub ? Verdict::kPass : Verdict::kFail;
    if (is("stub") && op == CriterionOperator::kIsNot) return stub ? Verdict::kFail : Verdict::kPass;
    if (op != CriterionOperator::kIs) return Verdict::kGoOn;
    if (is("file")) return folder ? Verdict::kFail : Verdict::kGoOn;
    if (is("folder")) return folder ? Verdict::kGoOn : Verdict::kFail;
    if (is("viewlink")) return (flags & VersionFlags::kViewLink) != 0 ? Verdict::kGoOn : Verdict::kFail;
    return Verdict::kGoOn;
}

}  // namespace

bool IdxFSApp::PassesQueryFilters(VersionTableCursor& version,
                                  std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) {
    for (const FilteredBrowseCriteriaValue& criterion : criteria) {
        const int64_t op = criterion.get(FilteredBrowseCriteriaValue::kDataOperator);
        const std::vector<std::string>& values = criterion.get(FilteredBrowseCriteriaValue::kValues);
        const std::string first = values.empty() ? std::string() : values.front();
        Verdict verdict = Verdict::kGoOn;
        switch (criterion.get(FilteredBrowseCriteriaValue::kField)) {
        case CriterionId::kOrderKey:
            verdict = OrderKeyVerdict(version.GetOrderBy(), op, first);
            break;
        case CriterionId::kStubbed:
            if (op == CriterionOperator::kIs && (version.GetFlags() & VersionFlags::kStub) == 0) verdict = Verdict::kFail;
            break;
        case CriterionId::kItemKind:
            verdict = ItemKindVerdict(version.GetFlags(), op, first);
            break;
        default:
            break;
        }
        if (verdict != Verdict::kGoOn) return verdict == Verdict::kPass;
    }
    return true;
}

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
