// idxhost's command line: the program's options before the command are taken, and a line the
// program would misread (an option after a backup's directory, a missing argument, an unknown
// command) is refused with its reason rather than run with defaults.
#include <gtest/gtest.h>

#include <ostream>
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
        LineCase{"APrunesOwnOptions", {"prune", "/d", "--keep-versions", "2"}, true, "", "./idxhome", 1},
        LineCase{"ABackupWithoutItsDirectory", {"--home", "h", "backup"}, false, "backup: no argument", "", 0},
        // An empty path has no absolute form, and an empty pattern matches nothing.
        LineCase{"ABrowseOfAnEmptyPath", {"browse", ""}, false, "browse: empty argument", "", 0},
        LineCase{"AnAgeOfAnEmptyPath", {"age", "", "--keep", "1"}, false, "age: empty argument", "", 0},
        LineCase{"AFindOfAnEmptyPattern", {"find", "", "--under", "/d"}, false, "find: empty argument", "", 0},
        LineCase{"OptionsWithoutACommand", {"--home", "h"}, false, "no command", "", 0},
        LineCase{"AnOptionWithoutItsValue", {"--home"}, false, "unknown command [--home]", "", 0},
        // A number that is not one is refused, not read as 0 (application type 0, the agent's own log size).
        LineCase{"AnApplicationTypeThatIsNoNumber", {"--app-type", "abc", "backup", "/d"}, false,
                 "bad value [abc] for --app-type", "", 0},
        LineCase{"ALogSizeWithTrailingText", {"--items-per-log", "10k", "backup", "/d"}, false,
                 "bad value [10k] for --items-per-log", "", 0},
        LineCase{"AMisspeltCommand", {"bakup", "/d"}, false, "unknown command [bakup]", "", 0},
        // An empty home would put the index, the logs and the agent's files at the file system's root.
        LineCase{"AnEmptyHome", {"--home", "", "browse", "/d"}, false, "bad value [] for --home", "", 0},
        // The usage is asked for where an option or the command may stand; nothing after it counts.
        LineCase{"HelpAlone", {"--help"}, true, "", "./idxhome", 0, true},
        LineCase{"HelpShort", {"-h"}, true, "", "./idxhome", 0, true},
        LineCase{"HelpAfterAnOption", {"--home", "h", "-h", "bakup"}, true, "", "h", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The commands that keep an index read their own options, as strictly as the program's: a value
// that is no whole number or no time, an option of another command, or a required option left out
// is refused with its reason.
struct MaintenanceLineCase {
    const char* name;
    std::vector<const char*> args;
    std::string why;  // empty: read
    uint32_t keep = 0;
    bool force = false;
    int64_t before = CommandLine::kNow;
    std::string to = "";
};

void PrintTo(const MaintenanceLineCase& c, std::ostream* out) { *out << c.name; }

class MaintenanceCommandLineTest : public ::testing::TestWithParam<MaintenanceLineCase> {};

TEST_P(MaintenanceCommandLineTest, ReadsTheOptionsOrSaysWhyNot) {
    const MaintenanceLineCase& c = GetParam();
    std::vector<const char*> argv{"idxhost", "--home", "h"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine line;
    std::string why;
    EXPECT_EQ(ReadCommandLine(static_cast<int>(argv.size()), argv.data(), line, why), c.why.empty());
    EXPECT_EQ(why, c.why);
    if (!c.why.empty()) return;
    EXPECT_TRUE(line.maintenanceCommand);
    EXPECT_EQ(line.command, 3);
    EXPECT_EQ(line.keep, c.keep);
    EXPECT_EQ(line.force, c.force);
    EXPECT_EQ(line.before, c.before);
    EXPECT_EQ(line.to, c.to);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MaintenanceCommandLineTest,
    ::testing::Values(
        MaintenanceLineCase{"AgeKeepingOne", {"age", "/d", "--keep", "1"}, "", 1},
        MaintenanceLineCase{"AgeKeepingNone", {"age", "/d", "--keep", "0"}, "", 0},
        MaintenanceLineCase{"AgeWithoutKeep", {"age", "/d"},
                            "age: --keep N is needed: the newest N committed jobs keep their archive files"},
        MaintenanceLineCase{"AgeKeepingWords", {"age", "/d", "--keep", "abc"}, "age: bad value [abc] for --keep"},
        MaintenanceLineCase{"AgeKeepingANegativeCount", {"age", "/d", "--keep", "-1"}, "age: bad value [-1] for --keep"},
        MaintenanceLineCase{"AgeKeepWithoutItsValue", {"age", "/d", "--keep"}, "age: bad option [--keep]"},
        MaintenanceLineCase{"CompactForced", {"compact", "/d", "--force"}, "", 0, true},
        MaintenanceLineCase{"CompactWithAnotherCommandsOption", {"compact", "/d", "--keep", "1"},
                            "compact: bad option [--keep]"},
        MaintenanceLineCase{"ValidateAlone", {"validate", "/d"}, ""},
        MaintenanceLineCase{"ValidateWithAStrayArgument", {"validate", "/d", "extra"}, "validate: bad option [extra]"},
        MaintenanceLineCase{"EraseBeforeATime", {"erase", "/d/f", "--before", "1700000000"}, "", 0, false, 1700000000},
        MaintenanceLineCase{"EraseBeforeTheLastTimeItNames", {"erase", "/d/f", "--before", "2147483647"}, "", 0, false, 2147483647},
        MaintenanceLineCase{"EraseBeforeATimePast2038", {"erase", "/d/f", "--before", "2147483648"},
                            "erase: bad value [2147483648] for --before: an erase names a time from 1970-01-01 to 2038-01-19 03:14:07 UTC"},
        MaintenanceLineCase{"EraseBeforeNoTime", {"erase", "/d/f", "--before", "soon"}, "erase: bad value [soon] for --before"},
        MaintenanceLineCase{"ExportToAFile", {"export", "/d", "--to", "x.7z"}, "", 0, false, CommandLine::kNow, "x.7z"},
        MaintenanceLineCase{"ExportToAUrl", {"export", "/d", "--to", "http://127.0.0.1:8/up", "--user", "u", "--password", "p"},
                            "", 0, false, CommandLine::kNow, "http://127.0.0.1:8/up"},
        MaintenanceLineCase{"ExportNowhere", {"export", "/d"}, "export: --to FILE.7z or --to URL is needed"},
        MaintenanceLineCase{"ExportWithoutItsDirectory", {"export"}, "export: no argument"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
