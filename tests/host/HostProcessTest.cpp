// The idxhost program as a person runs it: each test starts the real process on a home and a tree
// of its own, kills it where a crash may strike (IDXHOST_KILL_AT), damages what it keeps, and reads
// back what browse, find and restore print and the status they exit with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BackupCommand.h"
#include "BackupState.h"
#include "HostServer.h"
#include "ReadCommand.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogReader.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "support/ActionLogFixture.h"
#include "requests/Requests.h"

namespace {

namespace fs = std::filesystem;

struct ProcessRun {
    bool killed = false;  // ended by SIGKILL
    int status = -1;      // the exit status when it exited
    std::string out;
    std::string err;
};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The lines of a table's body: what lies between its header and its closing line.
std::vector<std::string> BodyLines(const std::string& table) {
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() < 2) return {};
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
}

// The first column of each row of a table's body (names and paths without two spaces in a row).
std::set<std::string> FirstColumn(const std::string& table) {
    std::set<std::string> cells;
    for (const std::string& line : BodyLines(table)) cells.insert(line.substr(0, line.find("  ")));
    return cells;
}

// Every entry under a folder, the folder included: its size and modification time in nanoseconds.
std::map<std::string, std::pair<uintmax_t, int64_t>> ListingOf(const std::string& folder) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> listing;
    auto add = [&listing](const fs::path& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return;
        listing[path.string()] = {static_cast<uintmax_t>(status.st_size),
                                  static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    };
    add(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) add(entry.path());
    return listing;
}

// Files 0444 and folders 0555 under folder (itself included), or back to writable by the owner.
void SetWritable(const std::string& folder, bool writable) {
    const fs::perms read = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms enter = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const fs::perms write = writable ? fs::perms::owner_write : fs::perms::none;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        fs::permissions(entry.path(), entry.is_directory() ? read | enter | write : read | write);
    }
    fs::permissions(folder, read | enter | write);
}

class HostProcessTest : public ::testing::Test {
protected:
    // Runs idxhost with args after "--home <home>"; killAt, when set, names the step where it
    // kills itself; wrapper, when given, is the program line that runs idxhost's own.
    ProcessRun Idxhost(const std::vector<std::string>& args, const std::string& killAt = "",
                       const std::vector<std::string>& wrapper = {}) {
        const std::string out = m_scratch.file("out.txt");
        const std::string err = m_scratch.file("err.txt");
        std::vector<std::string> line = wrapper;
        for (const std::string& arg : {std::string(IDXHOST_PATH), std::string("--home"), Home()}) line.push_back(arg);
        line.insert(line.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : line) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
            if (killAt.empty()) {
                ::unsetenv("IDXHOST_KILL_AT");
            } else {
                ::setenv("IDXHOST_KILL_AT", killAt.c_str(), 1);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ProcessRun run;
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        run.out = ReadWhole(out);
        run.err = ReadWhole(err);
        return run;
    }

    // A backup that must succeed; its output.
    ProcessRun Backup() {
        ProcessRun run = Idxhost({"backup", Tree()});
        EXPECT_EQ(run.status, 0) << run.err;
        return run;
    }

    // What browse of the tree's top folder and a restore of the whole tree list.
    std::set<std::string> Browsed() {
        const ProcessRun run = Idxhost({"browse", Tree()});
        EXPECT_EQ(run.status, 0) << run.err;
        return FirstColumn(run.out);
    }
    std::set<std::string> Restored() {
        const ProcessRun run = Idxhost({"restore", Tree()});
        EXPECT_EQ(run.status, 0) << run.err;
        return FirstColumn(run.out);
    }

    // The tree as a person sees it: the names in its top folder, and the tree's own path with
    // every path in it (what a restore of it reads).
    std::set<std::string> TopNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Tree())) names.insert(entry.path().filename().string());
        return names;
    }
    std::set<std::string> Paths() const {
        std::set<std::string> paths{Tree()};
        for (const auto& entry : fs::recursive_directory_iterator(Tree())) paths.insert(entry.path().string());
        return paths;
    }
    std::set<std::string> Files() const {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Tree())) {
            if (entry.is_regular_file()) files.insert(entry.path().string());
        }
        return files;
    }

    void ExpectReadsEqualTheTree(const std::string& when) {
        EXPECT_EQ(Browsed(), TopNames()) << when;
        EXPECT_EQ(Restored(), Paths()) << when;
    }

    // The name of the one index database the home holds; "" when it holds none or several.
    std::string OnlyDatabase() const {
        std::vector<std::string> databases;
        for (const auto& entry : fs::directory_iterator(Home() + "/idxhost")) databases.push_back(entry.path().filename());
        return databases.size() == 1 ? databases[0] : "";
    }
    std::string Home() const { return m_scratch.file("home"); }
    std::string Tree() const { return m_tree; }
    std::string StatePath() const { return IdxHost::BackupState::PathFor(Home(), Tree()); }

    void MakeTree() {
        WriteFile(Tree() + "/kept.txt", "kept");
        WriteFile(Tree() + "/dir/inner.txt", "inner");
    }

    // The program line that runs a command in a mount namespace of its own where the home is mounted
    // read-only: writes to it fail there, whoever runs it; empty when no such namespace can be made.
    std::vector<std::string> ReadOnlyMountWrapper() const {
        const std::string script = "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"";
        for (const char* flags : {"-m", "-rm"}) {
            const std::string probe = std::string("/usr/bin/unshare ") + flags + " /bin/sh -c '" + script + "' " + Home() +
                                      " /bin/true >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return {"/usr/bin/unshare", flags, "/bin/sh", "-c", script, Home()};
        }
        return {};
    }

    IdxTest::ScratchDirectory m_scratch{"host-process"};
    std::string m_tree = fs::weakly_canonical(m_scratch.file("tree")).string();
};

// A run killed at each step around its job's commit: the next runs leave an index whose browse and
// restore are the tree, a file added by the killed job and deleted since included.
TEST_F(HostProcessTest, ARunKilledAroundItsCommitLeavesTheNextRunsTheIndexAsTheTreeIs) {
    struct Case {
        std::string step;
        bool stagedLost;  // the state written for the job is gone too
        bool fullAfter;   // the run after the kill is a full job, with a warning
        std::vector<std::string> options = {};
    };
    const std::vector<Case> cases = {
        // The job's first log played while the walk goes on and the job's state is half written
        // beside the old one: the old state stays the one the next run compares against.
        {"log-queued", false, false, {"--items-per-log", "1"}},
        {"state-staged", false, false},    // the job's state is written, its commit not asked for
        {"job-committed", false, false},   // the job committed, its state not in place yet
        {"job-committed", true, true},     // the same, the state written for the job lost
        {"state-in-place", false, false},  // the state in place, the job's logs not yet removed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + (c.stagedLost ? " (staged state lost)" : ""));
        fs::remove_all(Home());
        fs::remove_all(Tree());
        MakeTree();
        Backup();
        WriteFile(Tree() + "/added.txt", "added by the killed job");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"backup", Tree()});
        const ProcessRun killed = Idxhost(args, c.step);
        ASSERT_TRUE(killed.killed) << killed.status << " " << killed.err;
        if (c.stagedLost) {
            ASSERT_TRUE(fs::remove(StatePath() + ".tmp"));
        }
        if (c.step == "log-queued") {
            // Only the job's number moved on: the items are still the first job's.
            IdxHost::BackupState after;
            EXPECT_FALSE(fs::exists(StatePath() + ".tmp"));
            ASSERT_TRUE(after.Load(StatePath()).IsSuccess());
            EXPECT_EQ(after.seenJobId, 1u);
            EXPECT_EQ(after.lastJobId, 2u);
            EXPECT_EQ(after.items.count(Tree() + "/added.txt"), 0u);
            EXPECT_EQ(after.items.size(), 4u);  // the tree, its file, its folder and the folder's file
        }
        fs::remove(Tree() + "/added.txt");

        const ProcessRun next = Backup();
        EXPECT_NE(next.out.find(c.fullAfter ? "(full)" : "(incremental)"), std::string::npos) << next.out;
        EXPECT_EQ(next.err.find("warning") != std::string::npos, c.fullAfter) << next.err;
        Backup();
        ExpectReadsEqualTheTree("after two runs");
    }
}

// The agent's state is the agent's: reads of an intact index never need it, and a backup that
// cannot use it runs a full job.
TEST_F(HostProcessTest, ReadsAnswerFromTheIndexWhateverTheStateAndTheNextBackupIsFull) {
    struct Case {
        std::string name;
        std::string content;  // nullopt-like: "<none>" removes the file
        bool warns;
    };
    const std::vector<Case> cases = {
        {"lost", "<none>", false},
        {"damaged", "idxhost-backup-state 1\njob seven\n", true},
        {"empty", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home());
        fs::remove_all(Tree());
        MakeTree();
        Backup();
        WriteFile(Tree() + "/second.txt", "second");
        Backup();
        if (c.content == "<none>") {
            ASSERT_TRUE(fs::remove(StatePath()));
        } else {
            WriteFile(StatePath(), c.content);
        }
        ExpectReadsEqualTheTree("with the state " + c.name);
        const ProcessRun find = Idxhost({"find", "*.txt", "--under", Tree()});
        EXPECT_EQ(find.status, 0) << find.err;
        EXPECT_EQ(FirstColumn(find.out), Files());

        fs::remove(Tree() + "/second.txt");
        WriteFile(Tree() + "/third.txt", "third");
        const ProcessRun next = Backup();
        EXPECT_NE(next.out.find("(full)"), std::string::npos) << next.out;
        EXPECT_EQ(next.err.find("warning") != std::string::npos, c.warns) << next.err;
        ExpectReadsEqualTheTree("after the full job");
    }
}

// Waits until the clock's second has passed the one it was at, and returns the new second.
int64_t NextSecond() {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return static_cast<int64_t>(std::time(nullptr));
}

TEST_F(HostProcessTest, AFullJobStartsACycleThatHidesWhatWasDeletedBeforeIt) {
    MakeTree();
    WriteFile(Tree() + "/gone.txt", "deleted before the second full job");
    Backup();
    const int64_t between = NextSecond();  // the first job ended before this second began
    NextSecond();                          // the second ends after it
    ASSERT_TRUE(fs::remove(StatePath()));
    fs::remove(Tree() + "/gone.txt");
    const ProcessRun full = Backup();
    ASSERT_NE(full.out.find("(full)"), std::string::npos) << full.out;

    ExpectReadsEqualTheTree("after the second full job");
    const ProcessRun before = Idxhost({"browse", Tree(), "--at", std::to_string(between)});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(FirstColumn(before.out), (std::set<std::string>{"dir", "gone.txt", "kept.txt"}));
    const ProcessRun restoredBefore = Idxhost({"restore", Tree(), "--at", std::to_string(between)});
    EXPECT_EQ(FirstColumn(restoredBefore.out), (std::set<std::string>{Tree(), Tree() + "/dir", Tree() + "/dir/inner.txt",
                                                                      Tree() + "/gone.txt", Tree() + "/kept.txt"}));
}

// A full job backs up every item: one it did not back up was gone by then, and a prune ends it as
// the delete of an incremental job would, leaving it no version, while the older versions of what
// the full job did back up are kept by the rule.
TEST_F(HostProcessTest, APruneEndsAnItemAFullJobLeftOutAsADeletionWould) {
    struct Case {
        const char* name;
        bool byFullJob;  // else deleted by an incremental job
    };
    for (const Case& c : {Case{"deleted by an incremental job", false}, Case{"left out of a full job", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home());
        fs::remove_all(Tree());
        MakeTree();
        WriteFile(Tree() + "/gone.txt", "gone before the second job");
        Backup();
        const int64_t between = NextSecond();  // the first job ended before this second began
        NextSecond();                          // the second ends after it
        if (c.byFullJob) ASSERT_TRUE(fs::remove(StatePath()));
        fs::remove(Tree() + "/gone.txt");
        const ProcessRun second = Backup();
        ASSERT_NE(second.out.find(c.byFullJob ? "(full)" : "(incremental)"), std::string::npos) << second.out;
        const auto versionsThen = [&](const std::string& name) {
            const ProcessRun run = Idxhost({"versions", Tree() + "/" + name, "--at", std::to_string(between)});
            EXPECT_EQ(run.status, 0) << run.err;
            return BodyLines(run.out).size();
        };
        ASSERT_EQ(versionsThen("gone.txt"), 1u);

        const ProcessRun prune = Idxhost({"prune", Tree(), "--keep-versions", "2"});
        EXPECT_EQ(prune.status, 0) << prune.err;
        EXPECT_EQ(versionsThen("gone.txt"), 0u);
        EXPECT_EQ(versionsThen("kept.txt"), 1u);
        ExpectReadsEqualTheTree("after the prune");
    }
}

TEST_F(HostProcessTest, ARequestAnsweredWithAnErrorExitsOneWithTheCodeAndTheIndexsLines) {
    IdxHost::ReadOptions options;
    options.path = "/nowhere";
    const IdxHost::ReadTarget target{"/nowhere", "idxhost", "no_such_database", "default", "1"};
    std::string xml;
    ASSERT_EQ(IdxHost::BuildReadRequest(options, target).serialize(xml, true), 0);
    const std::string request = m_scratch.file("browse.xml");
    WriteFile(request, xml);
    const ProcessRun run = Idxhost({"request", request});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // The requester's code stays the answer's; why it failed is in the index's own lines.
    EXPECT_NE(run.out.find("handler databrowse::BrowseRequest: answered error 10: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Success"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("index server: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[idxhost:no_such_database] not found"), std::string::npos) << run.err;
}

// The host finds an index by the name its backups gave it: a split, which puts the index under
// its subclients' GUIDs, is refused before anything moves, and the index reads on as before.
TEST_F(HostProcessTest, ASplitOfAnIndexTheHostReadsIsRefusedAndTheIndexStays) {
    MakeTree();
    Backup();
    std::string group, dbName;
    IdxHost::DatabaseOf(Tree(), group, dbName);
    const std::string indexes = Home() + "/" + group;
    ASSERT_TRUE(fs::exists(indexes + "/" + dbName + "/index.db"));
    const std::string request = m_scratch.file("split.xml");
    WriteFile(request, "<Indexing.CompactDbReq><appType>29</appType><clientName>idxhost</clientName><job>42</job>"
                       "<group>" + group + "</group><dbName>" + dbName + "</dbName><split>1</split>"
                       "</Indexing.CompactDbReq>");
    const ProcessRun run = Idxhost({"request", request});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("split"), std::string::npos) << run.err;
    std::set<std::string> databases;
    for (const auto& entry : fs::directory_iterator(indexes)) databases.insert(entry.path().filename().string());
    EXPECT_EQ(databases, std::set<std::string>{dbName});
    ExpectReadsEqualTheTree("after the refused split");
}

// A name the XML reader would cut short at a NUL character is refused as it is read: "<db>&#0;zzz"
// validated the database <db> and answered success.
TEST_F(HostProcessTest, ARequestWhoseNameHoldsANulIsRefusedBeforeAnyHandlerSeesIt) {
    WriteFile(Tree() + "/a.txt", "a");
    Backup();
    const std::string database = OnlyDatabase();
    ASSERT_FALSE(database.empty());
    const std::string request = m_scratch.file("validate.xml");
    WriteFile(request, "<Indexing.ValidateDbReq><job>42</job><appType>29</appType><group>idxhost</group>"
                       "<dbName>" + database + "&#0;zzz</dbName><operation>0</operation></Indexing.ValidateDbReq>");
    const ProcessRun run = Idxhost({"request", request});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is not a request message: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error [22]: Bad message XML at offset "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("a NUL character, which no field may hold"), std::string::npos) << run.err;
}

// A compaction is acknowledged before its worker runs; what the worker found decides the exit: a
// database that does not exist printed "Success" and exited 0.
TEST_F(HostProcessTest, ACompactionRequestSucceedsOnlyWhenTheWorkerCompacted) {
    WriteFile(Tree() + "/a.txt", "a");
    Backup();
    const std::string database = OnlyDatabase();
    ASSERT_FALSE(database.empty());
    struct Case {
        std::string dbName;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {database, 0, "handler Indexing::CompactDbReq: Success\n"},
        {"no_such_database", 1,
         "handler Indexing::CompactDbReq: Error [1001]: The index was not compacted: Skipping compaction for DB "
         "[no_such_database] as we are unable to read db properties"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbName);
        const std::string request = m_scratch.file("compact.xml");
        WriteFile(request, "<Indexing.CompactDbReq><appType>29</appType><clientName>idxhost</clientName><job>42</job>"
                           "<group>idxhost</group><dbName>" + c.dbName + "</dbName><force>1</force></Indexing.CompactDbReq>");
        const ProcessRun run = Idxhost({"request", request});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    }
}

// The requests of a job's log and of its job-commit file, as idxhost request sends them (as a
// person plays rebuilt index logs): the job is committed whichever comes first, each by a process
// of its own, and a commit that cannot be made yet says why. A job-commit file that came after its
// job's log printed Success and left the job open, its items never read.
TEST_F(HostProcessTest, AJobCommitFileSentByALaterProcessCommitsTheJobItsLogsPlayed) {
    WriteFile(Tree() + "/a.txt", "a");
    Backup();
    std::set<std::string> names{"a.txt"};
    for (const bool commitFirst : {false, true}) {
        SCOPED_TRACE(commitFirst ? "job-commit file first" : "log first");
        const std::string name = commitFirst ? "c.txt" : "b.txt";
        WriteFile(Tree() + "/" + name, name);
        // Killed once its log and job-commit file are written, before it asks for the job's commit.
        ASSERT_TRUE(Idxhost({"backup", Tree()}, "state-staged").killed);
        const std::string job = commitFirst ? "3" : "2";
        const std::string jobDir = Home() + "/agent/jobs/" + OnlyDatabase() + "/" + job;
        I2::ActionLogReader log;
        ASSERT_TRUE(log.Open(jobDir + "/ActionLog_1.log").IsSuccess());
        const auto requestFile = [&](const std::string& path, int64_t type) {
            const std::unique_ptr<Indexing::IdxPlaybackRequest> request(
                IdxTest::NewPlaybackRequest(path, log.GetStreamInfo(), type));
            std::string xml;
            EXPECT_EQ(request->serialize(xml, true), 0);
            const std::string file = m_scratch.file(job + "-" + std::to_string(type) + ".xml");
            WriteFile(file, xml);
            return file;
        };
        const std::string playLog = requestFile(jobDir + "/ActionLog_1.log", IdxHost::HostServer::kPlaybackOfLog);
        const std::string commit =
            requestFile(jobDir + "/JobCommit_" + job + ".xml", IdxHost::HostServer::kPlaybackOfJobCommitFile);
        if (commitFirst) {
            // Kept by the index, the job-commit information commits the job once its log plays.
            const ProcessRun early = Idxhost({"request", commit});
            EXPECT_EQ(early.status, 1) << early.out << early.err;
            EXPECT_NE(early.out.find("handler Indexing::IdxPlaybackRequest: Error [1001]: Job [3] of [" +
                                     OnlyDatabase() + "] is not committed: the job is open (not every log it names is played)"),
                      std::string::npos)
                << early.out;
            EXPECT_EQ(Idxhost({"request", playLog}).status, 0);
        } else {
            EXPECT_EQ(Idxhost({"request", playLog}).status, 0);
            EXPECT_EQ(Browsed(), names);
            const ProcessRun run = Idxhost({"request", commit});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("handler Indexing::IdxPlaybackRequest: Success"), std::string::npos) << run.out;
        }
        names.insert(name);
        EXPECT_EQ(Browsed(), names);
        // Sent again, the job-commit file finds the job committed and commits nothing a second time.
        const ProcessRun again = Idxhost({"request", commit});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(Browsed(), names);
    }
    EXPECT_EQ(Idxhost({"validate", Tree()}).out, "sound\n");
}

TEST_F(HostProcessTest, HelpPrintsTheUsageAndSucceeds) {
    for (const char* flag : {"--help", "-h"}) {
        const ProcessRun run = Idxhost({flag});
        EXPECT_EQ(run.status, 0) << flag << ": " << run.err;
        EXPECT_EQ(run.out.rfind("usage: idxhost", 0), 0u) << flag << ": " << run.out;
    }
    const ProcessRun unknown = Idxhost({"--nonsense"});
    EXPECT_EQ(unknown.status, 2);
}

// Names holding control characters are one row each, escaped as ls writes them.
TEST_F(HostProcessTest, NamesWithControlCharactersAreOneEscapedRowEach) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"new\nline", "new\\nline"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"escape\033[31mred", "escape\\033[31mred"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const Case& c : cases) WriteFile(Tree() + "/" + c.name, "x");
    Backup();

    std::set<std::string> shownNames, shownPaths;
    for (const Case& c : cases) {
        shownNames.insert(c.shown);
        shownPaths.insert(Tree() + "/" + c.shown);
    }
    const ProcessRun browse = Idxhost({"browse", Tree()});
    EXPECT_EQ(browse.status, 0) << browse.err;
    EXPECT_EQ(BodyLines(browse.out).size(), cases.size()) << browse.out;
    EXPECT_EQ(FirstColumn(browse.out), shownNames) << browse.out;
    const ProcessRun find = Idxhost({"find", "*", "--under", Tree()});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_EQ(BodyLines(find.out).size(), cases.size()) << find.out;
    EXPECT_EQ(FirstColumn(find.out), shownPaths) << find.out;
    for (const std::string& output : {browse.out, find.out}) {
        EXPECT_EQ(output.find('\r'), std::string::npos);
        EXPECT_EQ(output.find('\033'), std::string::npos);
        EXPECT_EQ(output.find('\t'), std::string::npos);
    }
}

// Reads of an index the reader may not write: the home's files made 0444 and its folders 0555
// (which do not stop root), then, where a mount namespace can be made, the home mounted read-only.
// Each read kind answers what the tree holds, and nothing of the index's folder changes: no file is
// made or removed there (no write-ahead log or shared memory), none written.
TEST_F(HostProcessTest, EveryReadKindAnswersFromAReadOnlyHomeAndChangesNothingOfTheIndex) {
    MakeTree();
    Backup();
    // A second tree beside the first: the reads above both read the two indexes together.
    const std::string other = fs::path(Tree()).parent_path().string() + "/other";
    WriteFile(other + "/more.txt", "more");
    const ProcessRun otherBackup = Idxhost({"backup", other});
    ASSERT_EQ(otherBackup.status, 0) << otherBackup.err;
    const std::string indexes = Home() + "/idxhost";
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> firstColumn;
    };
    const std::vector<Case> cases = {
        {{"browse", Tree()}, TopNames()},
        {{"find", "*.txt", "--under", Tree()}, {Tree() + "/kept.txt", Tree() + "/dir/inner.txt"}},
        {{"versions", Tree() + "/kept.txt"}, {"1"}},
        {{"restore", Tree()}, Paths()},
        {{"find", "*.txt"}, {Tree() + "/kept.txt", Tree() + "/dir/inner.txt", other + "/more.txt"}},
        {{"browse", fs::path(Tree()).parent_path().string()}, {"tree", "other"}},
    };
    SetWritable(Home(), false);
    const auto before = ListingOf(indexes);
    std::vector<std::vector<std::string>> wrappers{{}};
    const std::vector<std::string> mounted = ReadOnlyMountWrapper();
    if (!mounted.empty()) wrappers.push_back(mounted);
    else std::cout << "no mount namespace: the read-only mount is not tried\n";
    for (const std::vector<std::string>& wrapper : wrappers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args.front() + (wrapper.empty() ? " (modes)" : " (read-only mount)"));
            const ProcessRun run = Idxhost(c.args, "", wrapper);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(FirstColumn(run.out), c.firstColumn) << run.out;
        }
    }
    EXPECT_EQ(ListingOf(indexes), before);
    SetWritable(Home(), true);
}

// Names the subclient of every image of the index of tree by the tree's path, as the jobs of
// earlier builds named it.
void NameSubclientsByPath(const std::string& home, const std::string& tree) {
    I2::IndexDirManager::Instance()->SetIndexHome(home);
    std::string group, name;
    IdxHost::DatabaseOf(tree, group, name);
    I2::IdxUnixFSApp app;
    ASSERT_TRUE(app.OpenDb(I2::db_params_t(group, name), I2::DBMODE_WRITE).IsSuccess());
    std::shared_ptr<I2::IndexStore> store;
    ASSERT_TRUE(app.OpenIndexStore(store).IsSuccess());
    I2::CommonView* common = nullptr;
    ASSERT_TRUE(app.OpenCommonView(common).IsSuccess());
    I2::ImageTable* images = common->GetImageTable();
    std::vector<uint32_t> ids;
    for (I2::ImageTableCursor* image = images->ScanByImageId(1); image != nullptr && image->IsOK(); ++(*image)) {
        ids.push_back(image->GetImageId());
    }
    ASSERT_FALSE(ids.empty());
    {
        I2::IndexTransaction unit(store);
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (const uint32_t id : ids) {
            I2::ImageTableCursor* image = images->SearchByImageId(id, 0);
            ASSERT_TRUE(image->IsOK());
            image->SetAppGuid(tree);
            ASSERT_EQ(image->UpdateRecord(), 0);
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    store.reset();
    ASSERT_TRUE(app.CloseDb().IsSuccess());
    I2::IdxCTreeDbManager::Instance()->Reset();
}

// An index whose images name their subclient by the tree's path cannot be pruned by subclient
// GUID: the routine's error and why are printed, the exit status is 1, and the index reads as
// before.
TEST_F(HostProcessTest, AnIndexOfAnEarlierBuildIsNotPrunedAndReadsAsBefore) {
    MakeTree();
    Backup();
    WriteFile(Tree() + "/kept.txt", "changed");
    Backup();
    NameSubclientsByPath(Home(), Tree());
    ASSERT_FALSE(HasFatalFailure());

    const ProcessRun prune = Idxhost({"prune", Tree(), "--keep-versions", "1"});
    EXPECT_EQ(prune.status, 1) << prune.out << prune.err;
    EXPECT_NE(prune.err.find("idxhost: prune failed: error 1001: Failed while executing Retention Routine for "
                             "BackupSet [idxhost]. Reason: [Failed to get QualifierInfo For Current Subclient AppGUID: ["),
              std::string::npos)
        << prune.err;
    EXPECT_NE(prune.err.find("was made by an earlier build"), std::string::npos) << prune.err;
    EXPECT_NE(prune.out.find("last retention routine: never"), std::string::npos) << prune.out;

    ExpectReadsEqualTheTree("after the refused prune");
    const ProcessRun versions = Idxhost({"versions", Tree() + "/kept.txt"});
    EXPECT_EQ(versions.status, 0) << versions.err;
    EXPECT_EQ(BodyLines(versions.out).size(), 2u) << versions.out;
}

// prune and synthfull as a person runs them: what each prints, and a second synthetic full of
// the same job answered from its vector.
TEST_F(HostProcessTest, PruneAndSynthfullPrintWhatTheyDid) {
    MakeTree();
    Backup();
    WriteFile(Tree() + "/kept.txt", "changed");
    Backup();

    const ProcessRun prune = Idxhost({"prune", Tree(), "--keep-versions", "1"});
    EXPECT_EQ(prune.status, 0) << prune.err;
    EXPECT_NE(prune.out.find("Retention Routine summary  for component ["), std::string::npos) << prune.out;
    EXPECT_NE(prune.out.find("Finished Retention Routine for BackupSet [idxhost]"), std::string::npos) << prune.out;
    EXPECT_EQ(prune.out.find("last retention routine: never"), std::string::npos) << prune.out;
    const ProcessRun versions = Idxhost({"versions", Tree() + "/kept.txt"});
    EXPECT_EQ(BodyLines(versions.out).size(), 1u) << versions.out;

    const ProcessRun first = Idxhost({"synthfull", Tree()});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("synthetic full job "), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("made by an earlier run of the job"), std::string::npos) << first.out;
    const ProcessRun second = Idxhost({"synthfull", Tree()});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("made by an earlier run of the job"), std::string::npos) << second.out;
    // The same job, vector and records, but for the time of the run and the note.
    const auto withoutTimeAndNote = [](std::string text) {
        const size_t time = text.find(" at ");
        const size_t cycle = text.find(": the cycle");
        if (time != std::string::npos && cycle > time) text.erase(time, cycle - time);
        const std::string note = " (made by an earlier run of the job)";
        const size_t at = text.find(note);
        if (at != std::string::npos) text.erase(at, note.size());
        return text;
    };
    EXPECT_EQ(withoutTimeAndNote(second.out), withoutTimeAndNote(first.out));

    const ProcessRun bad = Idxhost({"prune", Tree(), "--keep-versions", "2", "--keep-days", "3"});
    EXPECT_EQ(bad.status, 2) << bad.err;
}

}  // namespace
