/*
 * Runs the file-system rules over the view and files each breach under its rule's name, by way of
 * the base class's Keep.
 */
#include "indexdb/FSViewValidator.h"

#include "indexdb/FSView.h"
#include "indexdb/FSViewRules.h"

namespace I2 {

// Holds the mutex while the list is found and extended. Once a rule has kMaxResultsPerRule
// results, further ones are dropped.
void DbViewValidator::Keep(const std::string& rule, const RuleResult& result) {
    MutexLock lock(m_mutex);
    std::list<RuleResult>& kept = m_results[rule];
    if (kept.size() < kMaxResultsPerRule) kept.push_back(result);
}

FSViewValidator::FSViewValidator(FSView* view) { SetView(view); }

KeskError FSViewValidator::Validate() {
    FSView* view = SafeCastDbView<FSView>(View(), kDbViewFS);
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No file-system view to validate");
    const std::string viewId = view->getViewId();
    const std::string componentId = view->getComponentId();
    KeskError err = WalkFSViewRuleBreaches(*view, CancelFlag(), [&](const FSViewRuleBreach& breach) {
        Keep(breach.rule, RuleResult{viewId, componentId, breach.row, breach.missing});
        // Returned for every breach, including those Keep drops because their rule's list is full.
        return true;
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
