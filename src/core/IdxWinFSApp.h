// IdxWinFSApp is the Windows file-system application: paths use the backslash and compare without
// regard to case, and the synthetic full checks the system-state view for anomalies. The SQL
// Server, virtual-machine and vCenter applications derive from it. No members of its own; thread
// rules as IdxFSApp.
#pragma once

#include "core/IdxFSApp.h"

namespace I2 {

class IdxWinFSApp : public IdxFSApp {
public:
    IdxWinFSApp() = default;
    ~IdxWinFSApp() override;  // out of line: core holds the class's table

    char getDelimiter() override { return '\\'; }
    bool getIsCaseSensitive() override { return false; }
    bool CheckForSystemStateAnomaly() override { return true; }
    // Copies index 1 of metadata field 14 of the version into the response item.
    KeskError FillMetaDataForStubbingPhase(VersionTableCursor& version, databrowse::BrowseData& item,
                                           FSView* view) override;
};

}  // namespace I2
