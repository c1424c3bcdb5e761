// The rules a walk asks about the rows it meets: whether a version or an extent is valid under the
// version filters (its image, archive file and location), whether the requester may see a version,
// whether a version passes a query's row criteria, and whether the job is to quit. A walk stands on
// this interface, not on an application, so that the walk is read without the application and a
// road (or a test) may answer a rule its own way.
//
// AppVersionRules answers each rule for an application: validity by the application's own rule
// where it has one, the common rule otherwise (qualify/ValidityRule.h), the others through the
// application's members. It borrows the application, which must outlive it. Neither keeps state
// between calls; each belongs to one operation's thread.
#pragma once

#include <vector>

namespace databrowse {
class FilteredBrowseCriteriaValue;
}

namespace I2 {

class ExtentTableCursor;
class ExtentView;
class FSView;
class IdxFSApp;
class RequesterAccess;
class ValidityRule;
class VersionTableCursor;
struct VersionFilters_t;

class VersionRules {
public:
    virtual ~VersionRules() = default;
    virtual bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) = 0;
    virtual bool IsValidVersion(ExtentView* view, ExtentTableCursor& extent, VersionFilters_t& filters) = 0;
    virtual bool IsVersionQualified(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                                    RequesterAccess& access) = 0;
    virtual bool PassesQueryFilters(VersionTableCursor& version,
                                    std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) = 0;
    virtual bool ShouldQuitJob() = 0;
};

class AppVersionRules final : public VersionRules {
public:
    explicit AppVersionRules(IdxFSApp& app);
    bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) override;
    bool IsValidVersion(ExtentView* view, ExtentTableCursor& extent, VersionFilters_t& filters) override;
    bool IsVersionQualified(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                            RequesterAccess& access) override;
    bool PassesQueryFilters(VersionTableCursor& version,
                            std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) override;
    // The quit flag of the application's job; false while it runs none.
    bool ShouldQuitJob() override;

private:
    IdxFSApp& m_app;
    ValidityRule& m_validity;
};

}  // namespace I2
