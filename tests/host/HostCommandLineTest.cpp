// idxhost's command line: the program's options before the command are taken, and a line the
// program would misread (an option after a backup's directory, a missing argument, an unknown
// command) is refused with its reason rather than run with defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostCommandLine.h"

using namespace IdxHost;

namespace {

struct LineCase {
    const char* name;
    std::vector<const char*> args;  // after the program's name
    bool ok;
    std::string why;    // the reason given, when refused
    std::string home;   // the home taken, when read
    int command;        // argv's index of the command, when read
    bool help = false;  // the usage was asked for
};

class HostCommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(HostCommandLineTest, ReadsTheLineOrSaysWhyNot) {
    const LineCase& c = GetParam();
    std::vector<const char*> argv{"idxhost"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine line;
    std::string why;
    ASSERT_EQ(ReadCommandLine(static_cast<int>(argv.size()), argv.data(), line, why), c.ok) << why;
    EXPECT_EQ(why, c.why);
    if (!c.ok) return;
    EXPECT_EQ(line.home, c.home);
    EXPECT_EQ(line.command, c.command);
    EXPECT_EQ(line.help, c.help);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HostCommandLineTest,
    ::testing::Values(
        LineCase{"OptionsBeforeABackup", {"--home", "h", "--items-per-log", "9", "backup", "/d"}, true, "", "h", 5},
        LineCase{"ABackupWithDefaults", {"backup", "/d"}, true, "", "./idxhome", 1},
        // Options of the program are read before the command only: after it they are refused, not
        // dropped in favour of the default home.
        LineCase{"AnOptionAfterABackupsDirectory", {"backup", "/d", "--home", "h"}, false,
                 "backup: bad option [--home]", "", 0},
        LineCase{"AnArgumentAfterARequestsFile", {"request", "r.xml", "extra"}, false,
                 "request: bad option [extra]", "", 0},
        // A read command checks its own options after its argument.
        LineCase{"AReadCommandsOwnOptions", {"--home", "h", "find", "*.txt", "--under", "/d"}, true, "", "h", 3},
        LineCase{"ABackupWithoutItsDirectory", {"--home", "h", "backup"}, false, "backup: no argument", "", 0},
        LineCase{"OptionsWithoutACommand", {"--home", "h"}, false, "no command", "", 0},
        LineCase{"AnOptionWithoutItsValue", {"--home"}, false, "unknown command [--home]", "", 0},
        // A number that is not one is refused, not read as 0 (application type 0, the agent's own log size).
        LineCase{"AnApplicationTypeThatIsNoNumber", {"--app-type", "abc", "backup", "/d"}, false,
                 "bad value [abc] for --app-type", "", 0},
        LineCase{"ALogSizeWithTrailingText", {"--items-per-log", "10k", "backup", "/d"}, false,
                 "bad value [10k] for --items-per-log", "", 0},
        LineCase{"AMisspeltCommand", {"bakup", "/d"}, false, "unknown command [bakup]", "", 0},
        // The usage is asked for where an option or the command may stand; nothing after it counts.
        LineCase{"HelpAlone", {"--help"}, true, "", "./idxhome", 0, true},
        LineCase{"HelpShort", {"-h"}, true, "", "./idxhome", 0, true},
        LineCase{"HelpAfterAnOption", {"--home", "h", "-h", "bakup"}, true, "", "h", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
