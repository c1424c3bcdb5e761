#include "HostCommandLine.h"

#include <cstdlib>

namespace IdxHost {

bool ReadCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& why) {
    line = CommandLine();
    why.clear();
    int next = 1;
    for (; next < argc; ++next) {
        const std::string arg = argv[next];
        if (arg == "--home" && next + 1 < argc) {
            line.home = argv[++next];
        } else if (arg == "--app-type" && next + 1 < argc) {
            line.appType = std::strtoul(argv[++next], nullptr, 10);
        } else if (arg == "--items-per-log" && next + 1 < argc) {
            line.itemsPerLog = static_cast<uint32_t>(std::strtoul(argv[++next], nullptr, 10));
        } else {
            break;
        }
    }
    if (next >= argc) {
        why = "no command";
        return false;
    }
    const std::string command = argv[next];
    line.command = next;
    line.readCommand = command == "browse" || command == "find" || command == "versions" || command == "restore";
    if (!line.readCommand && command != "backup" && command != "request") {
        why = "unknown command [" + command + "]";
        return false;
    }
    if (next + 1 >= argc) {
        why = command + ": no argument";
        return false;
    }
    if (!line.readCommand && next + 2 < argc) {
        why = command + ": bad option [" + std::string(argv[next + 2]) + "]";
        return false;
    }
    return true;
}

}  // namespace IdxHost
