#include "HostCommandLine.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "ReadCommand.h"

namespace IdxHost {

namespace {

bool IsMaintenanceCommand(const std::string& command) {
    return command == "age" || command == "compact" || command == "validate" || command == "erase" ||
           command == "export";
}

// An erase carries its time as a signed 32-bit count of seconds, and takes away the versions older
// than it read as an unsigned one: a time before 1970 would wrap to one after every version and
// erase them all, and one past 2038 would wrap to one before most of them and erase none.
bool IsEraseTime(int64_t seconds) { return seconds >= 0 && seconds <= INT32_MAX; }

// Reads the options after a maintenance command's argument (argv[first] on) into line.
bool ReadMaintenanceOptions(int argc, const char* const* argv, int first, const std::string& command,
                            CommandLine& line, std::string& why) {
    bool keepGiven = false;
    for (int at = first; at < argc; ++at) {
        const std::string arg = argv[at];
        const bool hasValue = at + 1 < argc;
        bool read = true;
        if (command == "age" && arg == "--keep" && hasValue) {
            read = ReadWhole(std::string_view(argv[++at]), line.keep);
            keepGiven = true;
        } else if (command == "compact" && arg == "--force") {
            line.force = true;
        } else if (command == "erase" && arg == "--before" && hasValue) {
            read = ParseTime(argv[++at], line.before);
            if (read && !IsEraseTime(line.before)) {
                why = "erase: bad value [" + std::string(argv[at]) +
                      "] for --before: an erase names a time from 1970-01-01 to 2038-01-19 03:14:07 UTC";
                return false;
            }
        } else if (command == "export" && arg == "--to" && hasValue) {
            line.to = argv[++at];
            read = !line.to.empty();
        } else if (command == "export" && arg == "--user" && hasValue) {
            line.user = argv[++at];
        } else if (command == "export" && arg == "--password" && hasValue) {
            line.password = argv[++at];
        } else {
            why = command + ": bad option [" + arg + "]";
            return false;
        }
        if (!read) {
            why = command + ": bad value [" + std::string(argv[at]) + "] for " + arg;
            return false;
        }
    }
    if (command == "age" && !keepGiven) {
        why = "age: --keep N is needed: the newest N committed jobs keep their archive files";
        return false;
    }
    if (command == "export" && line.to.empty()) {
        why = "export: --to FILE.7z or --to URL is needed";
        return false;
    }
    return true;
}

}  // namespace

bool ReadCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& why) {
    line = CommandLine();
    why.clear();
    int next = 1;
    for (; next < argc; ++next) {
        const std::string arg = argv[next];
        bool read = true;
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            return true;
        }
        if (arg == "--home" && next + 1 < argc) {
            // An empty home would put the index and its logs at the file system's root.
            line.home = argv[++next];
            read = !line.home.empty();
        } else if (arg == "--app-type" && next + 1 < argc) {
            read = ReadWhole(argv[++next], line.appType);
        } else if (arg == "--items-per-log" && next + 1 < argc) {
            read = ReadWhole(argv[++next], line.itemsPerLog);
        } else {
            break;
        }
        if (!read) {
            why = "bad value [" + std::string(argv[next]) + "] for " + arg;
            return false;
        }
    }
    if (next >= argc) {
        why = "no command";
        return false;
    }
    const std::string command = argv[next];
    line.command = next;
    line.readCommand = command == "browse" || command == "find" || command == "versions" || command == "restore";
    line.maintenanceCommand = IsMaintenanceCommand(command);
    line.qualifyCommand = command == "prune" || command == "synthfull";
    if (!line.readCommand && !line.maintenanceCommand && !line.qualifyCommand && command != "backup" &&
        command != "request") {
        why = "unknown command [" + command + "]";
        return false;
    }
    if (next + 1 >= argc) {
        why = command + ": no argument";
        return false;
    }
    // An empty path has no absolute form, and an empty pattern asks for nothing.
    if (argv[next + 1][0] == '\0') {
        why = command + ": empty argument";
        return false;
    }
    if (line.maintenanceCommand) return ReadMaintenanceOptions(argc, argv, next + 2, command, line, why);
    if (!line.readCommand && !line.qualifyCommand && next + 2 < argc) {
        why = command + ": bad option [" + std::string(argv[next + 2]) + "]";
        return false;
    }
    return true;
}

}  // namespace IdxHost
