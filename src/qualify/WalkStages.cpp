/*
 * Settles at which rows a walk looks at the quit flags, and which error ends it.
 */
#include "qualify/WalkStages.h"

#include "base/KeskError.h"
#include "framework/IndexingJobInfo.h"
#include "qualify/VersionRules.h"

namespace I2 {

bool QuitRule::DueBefore() {
    ++m_met;
    // With m_every 1000 the look comes before rows 1000, 2000 and so on; 0 is ruled out first
    // because a modulo by zero is undefined.
    return m_every != 0 && (m_every == 1 || m_met % m_every == 0) && ShouldQuit();
}

bool QuitRule::DueAfter(const WalkFate& fate) const {
    const bool looked = (m_alsoAfter == AlsoAfter::kEachVisitedRow && fate.Admitted()) ||
                        (m_alsoAfter == AlsoAfter::kEachMatchingRow && fate.matching);
    return looked && ShouldQuit();
}

KeskError QuitRule::Error() const {
    if (m_errorNumber == 0) return IndexingJobInfo::QuitError(IDX_HERE);
    return FXErrorUtil::ErrorErrNo(IDX_HERE, m_errorNumber, "%s", m_text);
}

bool QuitRule::ShouldQuit() const {
    if (m_stop != nullptr && m_stop->load(std::memory_order_relaxed)) return true;
    return m_rules.ShouldQuitJob();
}

}  // namespace I2
