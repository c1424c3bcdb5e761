// The host's prune and synthfull commands on trees each test backs up: what the retention routine
// keeps, read back as `versions` reads it, and what a synthetic full carries, read back from its
// restore vector and set against what `restore` of the tree lists.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "BackupCommand.h"
#include "HostServer.h"
#include "QualifyCommands.h"
#include "ReadCommand.h"
#include "support/IndexHome.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first because an output stream does not make them. Truncation means
// that writing a path again replaces its old text, which is how the tests change a file between
// two jobs.
void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // backup that follows reads the whole text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Waits until the clock's second has passed the one it was at, and returns the new second.
int64_t NextSecond() {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return static_cast<int64_t>(std::time(nullptr));
}

// Sets path's modification time to when (seconds).
void SetModified(const std::string& path, int64_t when) {
    // The first entry is the access time and the second the modification time; both get the same
    // whole second with no microseconds.
    const struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    // A failed ASSERT leaves only this helper, not the test that called it. The caller has to
    // check HasFatalFailure() afterwards, as the loop that uses this does after its backup.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Backs up tree into the index home home; the job must commit.
void BackUpInto(const std::string& home, const std::string& tree) {
    IdxHost::BackupOptions options;
    options.home = home;
    options.directory = tree;
    IdxHost::BackupResult result;
    const KeskError err = IdxHost::RunBackup(options, result);
    // This and the next ASSERT return from the helper alone. Tests therefore follow a backup, or a
    // run of them, with ASSERT_FALSE(HasFatalFailure()) before they rely on its job.
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    ASSERT_TRUE(result.committed);
}

// The jobs of the versions of path that `versions` shows, newest first.
std::vector<int64_t> VersionJobsIn(const std::string& home, const std::string& path) {
    IdxHost::ReadOptions options;
    options.home = home;
    options.kind = IdxHost::ReadKind::kVersions;
    options.path = path;
    IdxHost::ReadAnswer answer;
    const KeskError err = IdxHost::RunRead(options, answer);
    // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
    // After a failed read the jobs of whatever items the answer holds are still returned.
    EXPECT_TRUE(err.IsSuccess()) << err.GetText();
    std::vector<int64_t> jobs;
    // The answer's order is kept and nothing is sorted here, so comparing with {4, 3, 2, 1} checks
    // the order of the versions as well as which ones are shown.
    for (const IdxHost::ReadItem& item : answer.items) jobs.push_back(item.jobId);
    return jobs;
}

// The kept and total version counts of a summary line.
std::pair<int64_t, int64_t> VersionCounts(const std::string& summary) {
    std::smatch match;
    // Compiled once, on the first call. A line holding "Total Versions qualified [3/5]" gives 3
    // kept and 5 in total.
    static const std::regex counts(R"(Total Versions qualified \[(\d+)/(\d+)\])");
    // The pattern takes digits only, so -1 can never come from a line that matched.
    if (!std::regex_search(summary, match, counts)) return {-1, -1};
    return {std::stoll(match[1]), std::stoll(match[2])};
}

// Gives each test an index home and a tree path of its own, so job numbers start again at 1 and
// the expected values can name jobs directly. The helpers bind the free functions and the host's
// commands to that home and tree; the tree's folder comes into being with the first WriteFile.
class QualifyCommandsTest : public ::testing::Test {
protected:
    std::string Tree() const { return m_tree; }

    void BackUp() { BackUpInto(m_home.Path(), m_tree); }

    std::vector<int64_t> VersionJobs(const std::string& path) { return VersionJobsIn(m_home.Path(), path); }

    // The (archive file, offset) of every item a restore of the tree reads.
    std::set<std::pair<uint64_t, uint64_t>> RestoredLocations() {
        IdxHost::ReadOptions options;
        options.home = m_home.Path();
        options.kind = IdxHost::ReadKind::kRestore;
        options.path = m_tree;
        IdxHost::ReadAnswer answer;
        const KeskError err = IdxHost::RunRead(options, answer);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        std::set<std::pair<uint64_t, uint64_t>> locations;
        // A set drops repeats, so two items read from the same place count once. The casts give
        // the pair type that the synthetic full test builds from its records, which lets the two
        // sets be compared directly.
        for (const IdxHost::ReadItem& item : answer.items) {
            locations.emplace(static_cast<uint64_t>(item.afileNumber), static_cast<uint64_t>(item.offset));
        }
        return locations;
    }

    // Fills in only where to prune. The rule for older versions is left at its default, and the
    // test sets it.
    IdxHost::PruneOptions PruneOf() const {
        IdxHost::PruneOptions options;
        options.home = m_home.Path();
        options.directory = m_tree;
        return options;
    }

    // Returns the result even when the run failed, having recorded the failure, so a caller must
    // check that there are records before it uses them.
    IdxHost::SynthFullResult SynthFull() {
        IdxHost::SynthFullOptions options;
        options.home = m_home.Path();
        options.directory = m_tree;
        IdxHost::SynthFullResult result;
        const KeskError err = IdxHost::RunSynthFull(options, result);
        EXPECT_TRUE(err.IsSuccess()) << err.GetErrNo() << ": " << err.GetText();
        return result;
    }

    // Must stay declared before m_tree, whose initializer calls m_home.file(); members are
    // initialized in the order of declaration.
    IdxTest::IndexHome m_home{"qualify-command"};
    std::string m_tree = fs::weakly_canonical(m_home.file("tree")).string();
};

TEST_F(QualifyCommandsTest, TheJobsNameTheirSubclientByThePathGuidTheDatabaseNameEndsWith) {
    WriteFile(Tree() + "/f.txt", "1");
    // The backup makes the database that FindDatabase looks up for the tree below.
    BackUp();
    ASSERT_FALSE(HasFatalFailure());
    std::string group, name;
    ASSERT_TRUE(IdxHost::FindDatabase(Tree(), 29, group, name));
    IdxHost::HostServer server(29);
    std::set<std::string> subclients;
    ASSERT_TRUE(server.ReadSubclients(group, name, subclients).IsSuccess());
    // Asserted, not expected, because the next line dereferences begin(), which an empty set does
    // not allow.
    ASSERT_EQ(subclients.size(), 1u);
    const std::string subclient = *subclients.begin();
    EXPECT_EQ(subclient.size(), 32u);
    // Only digits and lower-case a to f may appear, so an upper-case or dashed form of the id
    // fails here.
    EXPECT_EQ(subclient.find_first_not_of("0123456789abcdef"), std::string::npos) << subclient;
    EXPECT_EQ(name.substr(name.size() - 32), subclient);
}

TEST_F(QualifyCommandsTest, PruneKeepsTheNewestVersionsAndASecondRunFlagsNothingMore) {
    // Written once and never touched again, so its single version belongs to job 1 although four
    // jobs run.
    WriteFile(Tree() + "/kept.txt", "never changed");
    for (int change = 1; change <= 4; ++change) {
        // The text grows from one x to four, so every job finds a file of a different size as well
        // as different content.
        WriteFile(Tree() + "/f.txt", std::string(static_cast<size_t>(change), 'x'));
        BackUp();
        ASSERT_FALSE(HasFatalFailure());
    }
    // Shows that all four versions are there before the prune, so the shorter list afterwards is
    // the prune's doing.
    ASSERT_EQ(VersionJobs(Tree() + "/f.txt"), (std::vector<int64_t>{4, 3, 2, 1}));

    IdxHost::PruneOptions options = PruneOf();
    options.keepVersions = 2;
    // Taken before the run, so the time the routine records cannot be earlier, even when both fall
    // in the same second.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    IdxHost::PruneResult first;
    KeskError err = IdxHost::RunPrune(options, first);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    ASSERT_EQ(first.summaries.size(), 1u);  // the one component of the tree
    const auto [kept, total] = VersionCounts(first.summaries[0]);
    // The difference is compared because the counts also take in the tree's other items. f.txt has
    // four versions and keeps two, so two are dropped, and nothing else may lose one.
    EXPECT_EQ(total - kept, 2) << first.summaries[0];
    EXPECT_NE(first.finished.find("Finished Retention Routine for BackupSet [idxhost]"), std::string::npos);
    EXPECT_GE(first.lastRetentionRoutineTime, before);
    EXPECT_EQ(VersionJobs(Tree() + "/f.txt"), (std::vector<int64_t>{4, 3}));
    // The newest version of an unchanged file stays, however many jobs have run since it was
    // backed up.
    EXPECT_EQ(VersionJobs(Tree() + "/kept.txt"), (std::vector<int64_t>{1}));

    // The versions dropped are judged again, and dropped again; what was kept is kept again.
    IdxHost::PruneResult second;
    err = IdxHost::RunPrune(options, second);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    ASSERT_EQ(second.summaries.size(), 1u);
    const auto [keptAgain, totalAgain] = VersionCounts(second.summaries[0]);
    EXPECT_EQ(keptAgain, kept) << second.summaries[0];
    EXPECT_EQ(totalAgain, total) << second.summaries[0];
    EXPECT_EQ(VersionJobs(Tree() + "/f.txt"), (std::vector<int64_t>{4, 3}));
}

TEST(QualifyCommandsOptionsTest, EachRuleKeepsTheOlderVersionsItNames) {
    // One rule as it would be typed, and the versions of f.txt that must survive it.
    struct Case {
        const char* name;
        std::vector<const char*> options;
        std::vector<int64_t> kept;  // the jobs of the versions that stay, newest first
    };
    // Four versions of one file, modified 10, 5 and 2 days ago and now, one a job; another file
    // backed up by the first job is deleted before the last, and keeps nothing under any rule.
    const std::vector<int64_t> ageDays = {10, 5, 2, 0};
    // Jobs 1 to 4 hold versions aged 10, 5, 2 and 0 days. Three days reach back to job 3, giving
    // {4, 3}; a week reaches the 5 day old version of job 2 but not the 10 day old one of job 1,
    // giving {4, 3, 2}. The newest version stays in every case, even when all the windows are
    // zero.
    const std::vector<Case> cases = {
        {"no rule: the latest only", {}, {4}},
        {"the newest three", {"--keep-versions", "3"}, {4, 3, 2}},
        {"changed in the last three days", {"--keep-days", "3"}, {4, 3}},
        {"one a day for a week", {"--daily", "1", "--weekly", "0", "--monthly", "0"}, {4, 3, 2}},
        {"no window long enough", {"--daily", "0", "--weekly", "0", "--monthly", "0"}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, since a prune changes what later reads show and the cases
        // expect jobs numbered from 1.
        IdxTest::IndexHome home("qualify-command-rules");
        const std::string tree = fs::weakly_canonical(home.file("tree")).string();
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        WriteFile(tree + "/gone.txt", "gone");
        for (size_t job = 0; job < ageDays.size(); ++job) {
            WriteFile(tree + "/f.txt", std::string(job + 1, 'x'));
            // Has to come after the write, which sets the time to the present, and before the
            // backup that records it. 86400 is the seconds in a day, so job 1's file is dated
            // 864000 seconds back.
            SetModified(tree + "/f.txt", now - ageDays[job] * 86400);
            // True only in the last round, so the first three jobs see the file and the fourth
            // finds it gone.
            if (job + 1 == ageDays.size()) fs::remove(tree + "/gone.txt");
            BackUpInto(home.Path(), tree);
            ASSERT_FALSE(HasFatalFailure());
        }
        // The deleted file still shows its version before the prune, so the empty list at the end
        // comes from the prune.
        ASSERT_EQ(VersionJobsIn(home.Path(), tree + "/gone.txt"), (std::vector<int64_t>{1}));
        std::vector<const char*> argv = {"prune"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        IdxHost::PruneOptions options;
        options.home = home.Path();
        options.directory = tree;
        std::string why;
        // Reading starts at index 1, past the command's name. With no rule given there is nothing
        // to read, and the options keep their defaults apart from the home and directory set
        // above.
        ASSERT_TRUE(IdxHost::ReadPruneOptions(static_cast<int>(argv.size()), argv.data(), 1, options, why)) << why;
        IdxHost::PruneResult pruned;
        const KeskError err = IdxHost::RunPrune(options, pruned);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_EQ(VersionJobsIn(home.Path(), tree + "/f.txt"), c.kept);
        EXPECT_EQ(VersionJobsIn(home.Path(), tree + "/gone.txt"), std::vector<int64_t>{});
    }
}

TEST(QualifyCommandsOptionsTest, OptionsThatCannotBeUsedAreRefusedWithTheirReason) {
    struct Case {
        std::vector<const char*> args;  // after the directory
        std::string why;                // empty: read
    };
    const std::string twoRules =
        "prune: give one rule for older versions: --keep-versions, --keep-days or the windows (--daily, --weekly, "
        "--monthly)";
    // The refusals cover a count of zero, a negative number, a missing value, a date that does not
    // parse, two rules at once in either pairing, and an unknown name. Each single-option message
    // names the option at fault, not its value.
    const std::vector<Case> cases = {
        {{"--keep-versions", "2", "--at", "2026-12-01"}, ""},
        {{"--weekly", "2"}, ""},
        {{"--keep-versions", "0"}, "prune: bad option [--keep-versions]"},
        {{"--keep-days", "-1"}, "prune: bad option [--keep-days]"},
        {{"--keep-days"}, "prune: bad option [--keep-days]"},
        {{"--at", "yesterday"}, "prune: bad option [--at]"},
        {{"--keep-versions", "2", "--keep-days", "3"}, twoRules},
        {{"--keep-days", "3", "--monthly", "3"}, twoRules},
        {{"--media"}, "prune: bad option [--media]"},
    };
    for (const Case& c : cases) {
        // Laid out as a full command line, so the options begin at index 3, after the program, the
        // command and the directory.
        std::vector<const char*> argv = {"idxhost", "prune", "/d"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        IdxHost::PruneOptions options;
        std::string why;
        // The call must succeed exactly when no reason is expected, and the check after it
        // requires the reason to stay empty on success.
        EXPECT_EQ(IdxHost::ReadPruneOptions(static_cast<int>(argv.size()), argv.data(), 3, options, why), c.why.empty())
            << c.why;
        EXPECT_EQ(why, c.why);
    }
    IdxHost::SynthFullOptions options;
    std::string why;
    // A rule that prune accepts is refused here, and the message carries this command's own name.
    const std::vector<const char*> synthfull = {"idxhost", "synthfull", "/d", "--keep-versions", "2"};
    EXPECT_FALSE(IdxHost::ReadSynthFullOptions(5, synthfull.data(), 3, options, why));
    EXPECT_EQ(why, "synthfull: bad option [--keep-versions]");
}

TEST(QualifyCommandsAtTest, PruneJudgesOnlyWhatWasBackedUpByItsReferenceTime) {
    struct Case {
        const char* name;
        bool beforeSecondJob;  // else now
        std::vector<int64_t> versionsAfter;
    };
    const std::vector<Case> cases = {
        // Only the first job's versions are valid then, one of each item: all are kept, and the
        // later jobs' versions are not judged at all.
        {"before the second job", true, {3, 2, 1}},
        {"now", false, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxTest::IndexHome home("qualify-command-at");
        const std::string tree = fs::weakly_canonical(home.file("tree")).string();
        int64_t between = 0;
        for (int change = 1; change <= 3; ++change) {
            WriteFile(tree + "/f.txt", std::string(static_cast<size_t>(change), 'x'));
            BackUpInto(home.Path(), tree);
            ASSERT_FALSE(HasFatalFailure());
            if (change == 1) {
                // If the first call returns second T, job 1 ended before T. The second call waits
                // until the clock has passed T, so job 2 starts at T + 1 or later and T lies
                // strictly between the two jobs.
                between = NextSecond();  // the first job ended before this second began
                NextSecond();            // the second ends after it
            }
        }
        IdxHost::PruneOptions options;
        options.home = home.Path();
        options.directory = tree;
        // Zero days leaves no room for older versions, so run as of now only job 3's version
        // stays. Whatever survives in the other case does so because of the reference time.
        options.keepDays = 0;
        if (c.beforeSecondJob) options.at = between;
        IdxHost::PruneResult pruned;
        const KeskError err = IdxHost::RunPrune(options, pruned);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        ASSERT_EQ(pruned.summaries.size(), 1u);
        const auto [kept, total] = VersionCounts(pruned.summaries[0]);
        // Job 1 left one version of each item, and the newest of an item is kept, so nothing
        // judged at that time is dropped.
        if (c.beforeSecondJob) { EXPECT_EQ(kept, total) << pruned.summaries[0]; }
        EXPECT_EQ(VersionJobsIn(home.Path(), tree + "/f.txt"), c.versionsAfter);
    }
}

TEST_F(QualifyCommandsTest, ASyntheticFullCarriesTheCurrentItemsInArchiveFileOrderAndARetryReusesItsVector) {
    // Three jobs: the first takes everything, the second a changed a.txt, and the third sees
    // gone.txt deleted. What is current then comes from more than one job.
    WriteFile(Tree() + "/a.txt", "a");
    WriteFile(Tree() + "/dir/b.txt", "b");
    WriteFile(Tree() + "/gone.txt", "deleted in the last job");
    BackUp();
    WriteFile(Tree() + "/a.txt", "a changed");
    BackUp();
    fs::remove(Tree() + "/gone.txt");
    BackUp();
    ASSERT_FALSE(HasFatalFailure());

    const IdxHost::SynthFullResult first = SynthFull();
    ASSERT_FALSE(first.records.empty());
    EXPECT_FALSE(first.reused);
    // The synthetic full spans from the first job to the last, not just the jobs whose items it
    // carries.
    EXPECT_EQ(first.fullJobId, 1u);
    EXPECT_EQ(first.lastJobId, 3u);
    // Every current item once, the tree's own folder included, and nothing of the deleted file;
    // beside them one record of the folders above the tree, which the index made without a GUID.
    std::set<std::pair<uint64_t, uint64_t>> carried;
    size_t above = 0;
    for (const IdxHost::SynthFullRecord& record : first.records) {
        if (record.versionGuid == std::string(32, '0')) {
            ++above;
            continue;
        }
        carried.emplace(record.afileNumber, record.offset);
    }
    EXPECT_EQ(above, 1u);
    // The set would be smaller than the count of records if two of them named the same place, so
    // this shows that none is carried twice.
    EXPECT_EQ(carried.size(), first.records.size() - above);
    EXPECT_EQ(carried, RestoredLocations());
    EXPECT_EQ(carried.size(), 4u);  // the tree, a.txt, dir and dir/b.txt
    // Archive file first, then offset within it: (1, 500) comes before (2, 0).
    EXPECT_TRUE(std::is_sorted(first.records.begin(), first.records.end(),
                               [](const IdxHost::SynthFullRecord& a, const IdxHost::SynthFullRecord& b) {
                                   return std::tie(a.afileNumber, a.offset) < std::tie(b.afileNumber, b.offset);
                               }));
    EXPECT_EQ(first.recordCount, static_cast<int64_t>(first.records.size()));
    int64_t inArchiveFiles = 0;
    // The counts for the separate archive files must add up to the whole, so no record is left out
    // of them or counted in two.
    for (const IdxHost::SynthFullArchiveFile& afile : first.archiveFiles) inArchiveFiles += afile.records;
    EXPECT_EQ(inArchiveFiles, first.recordCount);
    ASSERT_EQ(first.components.size(), 1u);
    EXPECT_EQ(first.components[0].view, "default");
    EXPECT_TRUE(fs::is_directory(first.vectorDir)) << first.vectorDir;

    // No job has run since the first call, so the same vector must be found again, with the same
    // job and directory.
    const IdxHost::SynthFullResult second = SynthFull();
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.jobId, first.jobId);
    EXPECT_EQ(second.vectorDir, first.vectorDir);
    EXPECT_EQ(second.recordCount, first.recordCount);
    // Asserted because the loop below indexes both lists by the same i. Comparing position by
    // position checks the order too.
    ASSERT_EQ(second.records.size(), first.records.size());
    for (size_t i = 0; i < first.records.size(); ++i) {
        EXPECT_EQ(second.records[i].versionGuid, first.records[i].versionGuid) << i;
    }

    // Another job makes another synthetic full.
    WriteFile(Tree() + "/new.txt", "new");
    BackUp();
    const IdxHost::SynthFullResult third = SynthFull();
    EXPECT_NE(third.jobId, first.jobId);
    EXPECT_FALSE(third.reused);
    // The first run gave five records, four items and the one for the folders above, so this one
    // gives six. Only new.txt is added; an item backed up again replaces its earlier version and
    // does not add to the count.
    EXPECT_EQ(third.records.size(), first.records.size() + 1);
}

}  // namespace
