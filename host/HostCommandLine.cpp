#include "HostCommandLine.h"

#include <charconv>
#include <string_view>

namespace IdxHost {

namespace {

// Reads text, all of it, as a whole number of type T; false for anything else ("", "12x", "-1").
template <class T>
bool ReadWhole(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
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
            line.home = argv[++next];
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
