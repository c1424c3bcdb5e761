// ClientApplicationList: the application manager's view of a client's applications (subclients),
// reached by ApplicationId (the installation's Orbin id and the application id). Of it the system
// reads one thing: a subclient's backup configuration as XML (an App::BackupConfigurationNodes),
// which names its data-access nodes. The configurations come from a process-wide registry that the
// host or a test fills; a subclient without one answers an empty text. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

struct ApplicationId {
    ApplicationId(int64_t orbinId, int64_t appId) : orbinId(orbinId), appId(appId) {}
    int64_t orbinId = 0;
    int64_t appId = 0;
};

class ClientApplicationList {
public:
    // The XML text of the subclient's backup configuration into xml (empty when none is
    // registered). The four flags select what the manager's query includes; any values are taken.
    // Returns 0, or 2 when none is registered.
    static int getBackupConfigNodesXML(const ApplicationId& id, std::string& xml, int flag1, int flag2, int flag3,
                                       int flag4);

    // Registers (or replaces) the XML of a subclient's configuration; clears them all.
    static void SetBackupConfigNodesXML(const ApplicationId& id, const std::string& xml);
    static void ClearBackupConfigNodes();
};
