// HostCommandLine reads idxhost's command line: the program's own options, which come before the
// command, then the command and its argument. It only checks the shape of the line; the own options
// of a read, prune or synthfull command after its argument are checked by that command.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace IdxHost {

// A file-system agent on Unix: the application a command talks to unless --app-type names another.
constexpr unsigned long kDefaultAppType = 29;

struct CommandLine {
    std::string home = "./idxhome";
    unsigned long appType = kDefaultAppType;
    uint32_t itemsPerLog = 0;  // 0: the agent's own size
    int command = 0;           // argv's index of the command; its argument follows it
    bool readCommand = false;  // browse, find, versions or restore: options may follow the argument
    bool qualifyCommand = false;  // prune or synthfull: options may follow the argument
    bool help = false;         // --help or -h among the program's options: the usage is asked for
    // age, compact, validate, erase or export: the command's options, read here, follow its argument.
    bool maintenanceCommand = false;
    uint32_t keep = 0;          // age --keep N (required)
    bool force = false;         // compact --force
    static constexpr int64_t kNow = INT64_MIN;
    int64_t before = kNow;      // erase --before TIME; kNow when not given
    std::string to;             // export --to FILE.7z or URL (required)
    std::string user;           // export --user
    std::string password;       // export --password
};

// Reads text, all of it, as a whole number of type T; false for anything else ("", "12x", and "-1"
// for an unsigned T).
template <class T>
bool ReadWhole(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Fills line from argv; true with help set, and nothing after it read, for "--help" or "-h" where
// a program option or the command may stand. False, with why (a text for the user), when the line
// names no known command,
// gives it no argument or an empty one, gives a number option a value that is not a whole number,
// or puts anything after the argument of a command that takes nothing more. The maintenance commands' options are
// read here too: an option another command owns, one without its value, a time that is no time, or
// a required option left out (age's --keep, export's --to) is refused.
// The last matters because the program's options are read only before the command: "backup DIR
// --home X" would otherwise back DIR up into the default home, and its "full" runs would quietly
// become incrementals of an index the user did not mean.
bool ReadCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& why);

}  // namespace IdxHost
