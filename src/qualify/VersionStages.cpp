/*
 * Decides, version by version, whether a row goes further down the stack. Stages given the same
 * NVersionFilter work through it: OnePlacePerNode only asks it, while TakePlace, WithinMatched and
 * a refusing QualifiedVersion add to it, so the stacking order settles which version of a node
 * wins.
 */
#include "qualify/VersionStages.h"

#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "qualify/VersionRules.h"

namespace I2 {

WalkVerdict OnePlacePerNode::Test(FSView*, VersionTableCursor& version, WalkFate&) {
    return m_places.CanAddVersion(version.GetNodeId()) ? WalkVerdict::kPass : WalkVerdict::kPassedOver;
}

WalkVerdict TakePlace::Test(FSView*, VersionTableCursor& version, WalkFate&) {
    m_places.AddVersion(version.GetNodeId());
    return WalkVerdict::kPass;
}

WalkVerdict VersionValidity::Test(FSView* view, VersionTableCursor& version, WalkFate&) {
    return Holds(view, version) ? WalkVerdict::kPass : WalkVerdict::kInvalid;
}

bool VersionValidity::Holds(FSView* view, VersionTableCursor& version) {
    return m_rules.IsValidVersion(view, version, m_filters);
}

WalkVerdict WithinMatched::Test(FSView*, VersionTableCursor& version, WalkFate&) {
    m_places.AddVersion(version.GetNodeId());
    return m_matched.IsPresent(version.GetVersionId()) ? WalkVerdict::kPass : WalkVerdict::kPassedOver;
}

WalkVerdict MatchesCriteria::Test(FSView*, VersionTableCursor& version, WalkFate& fate) {
    if (m_criteria != nullptr && !m_rules.PassesQueryFilters(version, *m_criteria)) return WalkVerdict::kPassedOver;
    // Set before later stages run, so a version that QualifiedVersion then refuses still counts as
    // matching in QuitRule::DueAfter.
    fate.matching = true;
    return WalkVerdict::kPass;
}

WalkVerdict QualifiedVersion::Test(FSView* view, VersionTableCursor& version, WalkFate&) {
    if (m_access == nullptr || m_rules.IsVersionQualified(view, version, m_filters, *m_access)) {
        return WalkVerdict::kPass;
    }
    if (m_placesHeld != nullptr) m_placesHeld->AddVersion(version.GetNodeId());
    return WalkVerdict::kPassedOver;
}

WalkVerdict PassOverFirstVersion::Test(FSView*, VersionTableCursor& version, WalkFate&) {
    // Tested before the node is recorded, so a deleted version does not use up the node's one
    // pass-over: of versions 5 (deleted), 4 and 3, met in that order, 5 passes, 4 is passed over
    // and 3 passes.
    if ((version.GetFlags() & VersionFlags::kDeletedByUser) != 0) return WalkVerdict::kPass;
    return m_passedOver.AddVersion(version.GetNodeId()) ? WalkVerdict::kPassedOver : WalkVerdict::kPass;
}

WalkVerdict PassOverFlagged::Test(FSView*, VersionTableCursor& version, WalkFate&) {
    return (version.GetFlags() & m_mask) != 0 ? WalkVerdict::kPassedOver : WalkVerdict::kPass;
}

}  // namespace I2
