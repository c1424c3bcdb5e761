// ValidityRule: whether a version or an extent is valid under the version filters. A version is
// valid when it is no erased, stub-data, or (as the filters ask) pseudo, fake, dropped or failed
// version, and its data lies in archive files the request may see; an extent when its archive file
// is among those; a file-system extent when its version's data is.
//
// These common checks are the rule's own answers. An application whose versions are valid by a
// rule of their own (a test's, to watch or steer a road's walk) also derives from ValidityRule and
// overrides what it answers otherwise, calling these for the rest: the walks' AppVersionRules asks
// such an application, and the common rule (Common) for any other.
// Thread rules: the common rule keeps no state and is used from any thread; a rule of an
// application belongs to the application's thread.
#pragma once

#include "base/EvDebug.h"

namespace I2 {

class ExtentTableCursor;
class ExtentView;
class FSExtentTableCursor;
class FSView;
class VersionTableCursor;
struct VersionFilters_t;

class ValidityRule {
public:
    ValidityRule() = default;
    virtual ~ValidityRule() = default;
    ValidityRule(const ValidityRule&) = delete;
    ValidityRule& operator=(const ValidityRule&) = delete;

    virtual bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters);
    virtual bool IsValidVersion(ExtentView* view, ExtentTableCursor& extent, VersionFilters_t& filters);
    bool IsValidVersion(FSView* view, FSExtentTableCursor& extent, VersionFilters_t& filters);

    // The common checks, for whatever has no rule of its own.
    static ValidityRule& Common();

private:
    EvDebug m_skipLog;
};

}  // namespace I2
