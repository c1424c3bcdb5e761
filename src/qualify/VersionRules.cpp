/*
 * Binds a walk's rules to one application. Validity goes to a rule object chosen once, at
 * construction, while access, query criteria and quitting are asked of the application on each
 * call.
 */
#include "qualify/VersionRules.h"

#include "core/IdxFSApp.h"
#include "framework/IndexingJobInfo.h"
#include "qualify/ValidityRule.h"

namespace I2 {

namespace {

// The cast is made at run time, across to a base that IdxFSApp itself need not have: it succeeds
// when the application's concrete class also derives publicly from ValidityRule, and gives null
// otherwise.
ValidityRule& ValidityRuleOf(IdxFSApp& app) {
    auto* own = dynamic_cast<ValidityRule*>(&app);
    return own != nullptr ? *own : ValidityRule::Common();
}

}  // namespace

AppVersionRules::AppVersionRules(IdxFSApp& app) : m_app(app), m_validity(ValidityRuleOf(app)) {}

bool AppVersionRules::IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) {
    return m_validity.IsValidVersion(view, version, filters);
}

bool AppVersionRules::IsValidVersion(ExtentView* view, ExtentTableCursor& extent, VersionFilters_t& filters) {
    return m_validity.IsValidVersion(view, extent, filters);
}

bool AppVersionRules::IsVersionQualified(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                                         RequesterAccess& access) {
    return m_app.IsVersionQualified(view, version, filters, access);
}

bool AppVersionRules::PassesQueryFilters(VersionTableCursor& version,
                                         std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) {
    return m_app.PassesQueryFilters(version, criteria);
}

bool AppVersionRules::ShouldQuitJob() {
    IndexingJobInfo* job = m_app.GetJobInfoObject();
    return job != nullptr && job->ShouldQuitJob();
}

}  // namespace I2
