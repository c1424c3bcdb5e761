// The rules the rows of one file-system view keep among themselves and with its common view: every
// version's node, archive file (0: none) and birth image exist; every node's parent exists (a root's
// parent is 0 or itself); every location and stub row has its version. A row that breaks a rule
// means the index lost or half-wrote rows, and what reads it may answer wrongly or fail.
//
// WalkFSViewRuleBreaches reads every table under one read snapshot, a window of at most
// kRuleWindowRows row ids at a time, and asks to stop between windows. Thread rules: the view's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class FSView;

constexpr int64_t kRuleWindowRows = 1000;

// One row that breaks a rule: the rule's name, the row id in its table and what it names.
struct FSViewRuleBreach {
    std::string rule;
    uint64_t row = 0;
    uint64_t missing = 0;
};

// The names of the rules, in the order they are walked.
const std::vector<std::string>& FSViewRuleNames();

// Calls breach with each breaking row, rule by rule, until it answers false. stop, when not null,
// is read between windows: once true the walk ends with success. The rules on the common view's
// tables are walked when the view has its common view open (SetCommonView). REQUIRES: the view is open.
KeskError WalkFSViewRuleBreaches(FSView& view, const std::atomic<bool>* stop,
                                 const std::function<bool(const FSViewRuleBreach&)>& breach);

// Which rules a check walks: those among the view's own tables, those that name the common view's
// rows (archive files, images), or all.
enum class FSViewRuleSet { kOwnTables, kCommonView, kAll };

// The first row that breaks a rule of the set: 1001 naming the view, component and rule; success
// when none does. REQUIRES: as WalkFSViewRuleBreaches.
KeskError CheckFSViewRules(FSView& view, FSViewRuleSet rules = FSViewRuleSet::kAll);

// The same for the one rule of that name (one of FSViewRuleNames; a rule on the common view's rows
// only when it is open beside the view): several such checks may run side by side, each on a view
// of its own.
KeskError CheckFSViewRule(FSView& view, const std::string& name);

}  // namespace I2
