// The row test of a filtered browse's criteria: the criteria the query language cannot say (the
// order key, stubs, the item's kind) are put to each version a walk reaches, whichever road walks.
#include <strings.h>

#include <cstdlib>

#include "core/IdxFSApp.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "qualify/QueryCriteria.h"

namespace I2 {

namespace {

using databrowse::FilteredBrowseCriteriaValue;

// The verdict of one criterion: decided (pass or fail at once) or go on to the next.
enum class Verdict { kPass, kFail, kGoOn };

// Never answers kGoOn, so an order-key criterion settles the row and those after it are not read.
// An operator other than the four comparisons fails the row.
Verdict OrderKeyVerdict(uint64_t orderKey, int64_t op, const std::string& value) {
    // Text without leading digits, the empty one included, reads as 0: kGreaterOrEqual then passes
    // every version and kLess none.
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

// "stub" decides the row both ways under kIs and kIsNot. The other kinds can only refuse it: a
// match goes on to the next criterion. Kinds are compared without regard to case.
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

// Criteria are taken in the order given and the first decided verdict ends the walk, so order
// matters. With order key above 100 followed by kind "file", a version of key 150 passes before
// its kind is tested; with the two swapped, a folder is refused first.
bool IdxFSApp::PassesQueryFilters(VersionTableCursor& version,
                                  std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) {
    for (const FilteredBrowseCriteriaValue& criterion : criteria) {
        const int64_t op = criterion.get(FilteredBrowseCriteriaValue::kDataOperator);
        const std::vector<std::string>& values = criterion.get(FilteredBrowseCriteriaValue::kValues);
        // Just the first value counts; an empty list becomes an empty text, which front() could
        // not have supplied.
        const std::string first = values.empty() ? std::string() : values.front();
        Verdict verdict = Verdict::kGoOn;
        switch (criterion.get(FilteredBrowseCriteriaValue::kField)) {
        case CriterionId::kOrderKey:
            verdict = OrderKeyVerdict(version.GetOrderBy(), op, first);
            break;
        case CriterionId::kStubbed:
            // Can only refuse: a stub goes on to the next criterion, and the value text is not
            // consulted.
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
    // Reached when no criterion decided, an empty list included: the row passes.
    return true;
}

}  // namespace I2
