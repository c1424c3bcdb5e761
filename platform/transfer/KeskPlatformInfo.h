// What the platform tells about this installation: its home directory, this machine's client
// name and the management server's host. This stand-in runs with the management server on the
// same host ("localhost"); the client name is the host's name. Stateless, thread-safe.
#pragma once

#include <cstddef>
#include <string>

class KESKPI_Base {
public:
    // The installation's home directory: the current directory.
    static std::string getHomeDirectory();
};

class KESKPI_Focus {
public:
    static std::string getFocusClientName(bool unused);
};

class KESKPlatformInfo {
public:
    // Writes the management server's host name into buffer (at most size bytes with its end);
    // 0 on success, -1 when it does not fit.
    static int findVentrixHostNameMangled(char* buffer, size_t size);
};
