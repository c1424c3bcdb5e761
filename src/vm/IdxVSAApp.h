// IdxVSAApp is the virtual-machine application: machine view, disk extents and guest files. Paths and
// case rules are the Windows file-system application's, and it plays and answers as its base. No
// members of its own; thread rules as IdxFSApp.
#pragma once

#include "core/IdxWinFSApp.h"

namespace I2 {

class IdxVSAApp : public IdxWinFSApp {
public:
    IdxVSAApp();
    ~IdxVSAApp() override;

    // Whether the application has a database open: both names of its open-database parameters set.
    bool IsDbOpen() const {
        const db_params_t params = getDBParams();
        return !params.dbGroup.empty() && !params.dbName.empty();
    }

    // The virtual-machine qualifier (VSAQualifier), owned by the caller, who deletes it as an
    // FSQualifier.
    FSQualifier* GetQualifier() override;

    // Every index-log request of a virtual-machine index is a catalog job's, whatever its
    // configuration holds.
    bool IndexLogsAreCatalogJobs() const override { return true; }

    bool IsVirtualServerApp() const override { return true; }
};

}  // namespace I2
