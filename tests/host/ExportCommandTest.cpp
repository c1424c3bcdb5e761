// Where and how `idxhost export` writes, through the real process on a home and a tree of the
// test's own: the archive takes the place of a regular file only, never of a file of the index
// home; the copy's work files never take a name the export did not make; a password never reaches
// a log or the terminal; an upload succeeds only when the server took it whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/IdxhostProcess.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"
#include "support/LoopbackFtpServer.h"
#include "support/LoopbackHttpServer.h"

namespace IdxTest {
namespace {

namespace fs = std::filesystem;

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, text);
}

class ExportCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(Tree() + "/kept/a.txt", "a");
        WriteText(Tree() + "/kept/deep/b.txt", "bb");
        const IdxhostEnd backedUp = Run({"backup", Tree()});
        ASSERT_EQ(backedUp.status, 0) << backedUp.err;
    }

    IdxhostEnd Run(const std::vector<std::string>& args) {
        std::vector<std::string> line{"--home", Home()};
        line.insert(line.end(), args.begin(), args.end());
        IdxhostProcess process(line, m_scratch.file("run"));
        return process.Wait();
    }
    // What a person reads of the tree's backup.
    std::string Reads() {
        return Run({"browse", Tree() + "/kept"}).out + Run({"find", "*", "--under", Tree()}).out;
    }
    // The index database's folder: the only one the home holds.
    std::string DbDir() const {
        for (const auto& entry : fs::directory_iterator(Home() + "/idxhost")) return entry.path();
        return "";
    }

    std::string Home() const { return m_scratch.file("home"); }
    std::string Tree() const { return m_tree; }

    ScratchDirectory m_scratch{"host-export"};
    std::string m_tree = fs::weakly_canonical(m_scratch.file("tree")).string();
};

// What stands at a path, to tell that it was left as it was: its kind, its inode and its bytes.
struct Standing {
    mode_t mode = 0;
    ino_t inode = 0;
    std::string content;
    bool operator==(const Standing&) const = default;
};

Standing StandingAt(const std::string& path) {
    struct stat held {};
    if (::lstat(path.c_str(), &held) != 0) return {};
    return {held.st_mode, held.st_ino, S_ISREG(held.st_mode) ? ReadWholeFile(path) : ""};
}

// An export's archive takes the place of a regular file only: a FIFO, a device node, a link, a
// folder and the index's own files each refuse the export (exit 1, the reason on stderr) and stand
// as they were, and the index reads as before.
TEST_F(ExportCommandTest, AnExportReplacesOnlyARegularFileOutsideTheIndexHome) {
    const std::string before = Reads();
    ASSERT_EQ(::mkfifo(m_scratch.file("fifo").c_str(), 0644), 0);
    const bool madeDevice = ::mknod(m_scratch.file("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    fs::create_symlink(m_scratch.file("elsewhere.7z"), m_scratch.file("link.7z"));
    WriteWholeFile(m_scratch.file("elsewhere.7z"), "not an export");
    fs::create_directories(m_scratch.file("folder"));
    fs::create_hard_link(DbDir() + "/index.db", m_scratch.file("second-name.db"));
    struct Case {
        const char* name;
        std::string to;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"a FIFO", m_scratch.file("fifo"), "is not a regular file"},
        {"a symbolic link", m_scratch.file("link.7z"), "is not a regular file"},
        {"a folder", m_scratch.file("folder"), "is not a regular file"},
        {"the index file", DbDir() + "/index.db", "lies in the index home"},
        {"the properties file", DbDir() + "/dbprops.xml", "lies in the index home"},
        {"a new file in the index folder", DbDir() + "/new.7z", "lies in the index home"},
        {"another name of the index file", m_scratch.file("second-name.db"), "is another name of"},
    };
    // Only the superuser makes a device node; the FIFO and the index file stand for it otherwise.
    if (madeDevice) cases.push_back({"a device node", m_scratch.file("null"), "is not a regular file"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Standing was = StandingAt(c.to);
        const IdxhostEnd end = Run({"export", Tree(), "--to", c.to});
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(end.out, "");
        EXPECT_NE(end.err.find("idxhost: export failed: error"), std::string::npos) << end.err;
        EXPECT_NE(end.err.find(c.reason), std::string::npos) << end.err;
        EXPECT_TRUE(StandingAt(c.to) == was) << "the target was replaced or changed";
    }
    EXPECT_EQ(ReadWholeFile(m_scratch.file("elsewhere.7z")), "not an export");
    EXPECT_EQ(Reads(), before);
    std::set<std::string> expected{"fifo", "link.7z", "elsewhere.7z", "folder", "second-name.db", "home", "tree",
                                   "run.out", "run.err"};
    if (madeDevice) expected.insert("null");
    EXPECT_EQ(NamesIn(m_scratch.path()), expected) << "a refused export leaves nothing behind";

    // A regular file the caller may write is replaced by the archive.
    WriteWholeFile(m_scratch.file("old.7z"), "an older export");
    const IdxhostEnd replaced = Run({"export", Tree(), "--to", m_scratch.file("old.7z")});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(ReadWholeFile(m_scratch.file("old.7z")), "an older export");
}

// The copy lands in a folder of the export's own: an older export kept under the folder's
// KeskIdxDB, with the name the copy road gives the archive, and a file where a work file of the copy
// might go stay as they were.
TEST_F(ExportCommandTest, AnExportLeavesTheFilesBesideItsTargetAsTheyWere) {
    const std::string dbName = fs::path(DbDir()).filename();
    const std::string folder = m_scratch.file("exports");
    WriteText(folder + "/KeskIdxDB/" + dbName + ".7z", "an older export");
    WriteText(folder + "/KeskIdxDB/" + dbName + ".7z.partial", "a file of the user's");
    const IdxhostEnd end = Run({"export", Tree(), "--to", folder + "/x.7z"});
    ASSERT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(NamesIn(folder), (std::set<std::string>{"KeskIdxDB", "x.7z"}));
    EXPECT_EQ(NamesIn(folder + "/KeskIdxDB"), (std::set<std::string>{dbName + ".7z", dbName + ".7z.partial"}));
    EXPECT_EQ(ReadWholeFile(folder + "/KeskIdxDB/" + dbName + ".7z"), "an older export");
    EXPECT_EQ(ReadWholeFile(folder + "/KeskIdxDB/" + dbName + ".7z.partial"), "a file of the user's");
    std::map<std::string, ArchiveEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchive(folder + "/x.7z", entries, why)) << why;
    EXPECT_EQ(entries.count(dbName + "/index.db"), 1u);
}

// An index file that holds no index (emptied) is not packed as if it were one: the export says the
// index is damaged, exits 1 and writes no archive.
TEST_F(ExportCommandTest, AnEmptiedIndexFileIsNotExported) {
    fs::resize_file(DbDir() + "/index.db", 0);
    const IdxhostEnd end = Run({"export", Tree(), "--to", m_scratch.file("x.7z")});
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_NE(end.err.find("is damaged: it holds no index"), std::string::npos) << end.err;
    EXPECT_FALSE(fs::exists(m_scratch.file("x.7z")));
}

// The temporary files of a properties write lie beside the properties only while the write runs:
// the export packs the properties as they stand under their lock and never one of those, neither
// one left behind nor one already renamed away (a link to nothing stands for it).
TEST_F(ExportCommandTest, TheWorkFilesOfAPropertiesWriteAreNotExported) {
    const std::string dbName = fs::path(DbDir()).filename();
    WriteText(DbDir() + "/dbprops.xml.tmp.Left01", "half of a write");
    fs::create_symlink(DbDir() + "/dbprops.xml.tmp.Gone01", DbDir() + "/dbprops.xml.tmp.Gone02");
    const IdxhostEnd end = Run({"export", Tree(), "--to", m_scratch.file("x.7z")});
    ASSERT_EQ(end.status, 0) << end.err;
    std::map<std::string, ArchiveEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchive(m_scratch.file("x.7z"), entries, why)) << why;
    ASSERT_EQ(entries.count(dbName + "/dbprops.xml"), 1u);
    EXPECT_EQ(entries[dbName + "/dbprops.xml"].content, ReadWholeFile(DbDir() + "/dbprops.xml"));
    for (const auto& [path, entry] : entries) EXPECT_EQ(path.find(".tmp."), std::string::npos) << path;
}

// Credentials written into the URL are the upload's credentials: the server is logged in to with
// them, and neither the terminal nor the index server's logs show the password, which the logs,
// the owner's alone, and the output write as "***".
TEST_F(ExportCommandTest, CredentialsInTheUrlLogInAndThePasswordIsShownNowhere) {
    const std::string password = "s3cret-pw";
    const auto expectNoPassword = [&](const IdxhostEnd& end) {
        EXPECT_EQ(end.out.find(password), std::string::npos) << end.out;
        EXPECT_EQ(end.err.find(password), std::string::npos) << end.err;
        ASSERT_TRUE(fs::is_directory(Home() + "/logs"));
        for (const auto& entry : fs::directory_iterator(Home() + "/logs")) {
            EXPECT_EQ(ReadWholeFile(entry.path().string()).find(password), std::string::npos) << entry.path();
            EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
                << entry.path();
        }
    };
    {
        SCOPED_TRACE("FTP");
        fs::create_directories(m_scratch.file("ftproot"));
        LoopbackFtpServer ftp(m_scratch.file("ftproot"), "ftpuser", password);
        ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
        const std::string shown = "ftp://ftpuser:***@" + ftp.Url().substr(6);
        const IdxhostEnd end = Run({"export", Tree(), "--to", "ftp://ftpuser:" + password + "@" + ftp.Url().substr(6)});
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_EQ(end.out, "exported [" + Tree() + "] to " + shown + "\n");
        EXPECT_FALSE(fs::is_empty(m_scratch.file("ftproot"))) << "nothing arrived";
        expectNoPassword(end);
    }
    {
        SCOPED_TRACE("HTTP");
        LoopbackHttpServer http;
        ASSERT_FALSE(http.Url().empty());
        const std::string host = http.Url().substr(7);
        const IdxhostEnd end = Run({"export", Tree(), "--to", "http://u:" + password + "@" + host + "/upload"});
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_EQ(end.out, "exported [" + Tree() + "] to http://u:***@" + host + "/upload\n");
        EXPECT_FALSE(http.Uploads().empty());
        const std::vector<std::string> authorizations = http.Authorizations();
        ASSERT_FALSE(authorizations.empty());
        for (const std::string& authorization : authorizations) EXPECT_EQ(authorization, "Basic dTpzM2NyZXQtcHc=");
        expectNoPassword(end);
    }
}

// A server that answers 200 to the headers, before it has read the body, stored nothing: the
// export is no success, and falls back to the copy in the home, which it names.
TEST_F(ExportCommandTest, AnUploadAnsweredBeforeItsBodyArrivedFails) {
    LoopbackHttpServer http;
    ASSERT_FALSE(http.Url().empty());
    http.AnswerBeforeTheBody(true);
    const IdxhostEnd end = Run({"export", Tree(), "--to", http.Url() + "/upload", "--user", "u", "--password", "p"});
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_NE(end.err.find("idxhost: export to " + http.Url() + "/upload failed: the index was copied to " + Home() +
                           "/exports/KeskIdxDB/"),
              std::string::npos)
        << end.err;
    EXPECT_NE(ReadWholeFile(Home() + "/logs/Browse.log").find("the server answered after 0 of its"), std::string::npos);
}

// Two trees' indexes exported at once to one server each land whole under names of their own that
// carry their database's name: neither overwrites the other.
TEST_F(ExportCommandTest, ExportsStartedTogetherKeepTheirOwnUploads) {
    const std::string otherTree = m_scratch.file("other");
    WriteText(otherTree + "/c.txt", "ccc");
    ASSERT_EQ(Run({"backup", otherTree}).status, 0);
    std::vector<std::string> dbNames;
    for (const auto& entry : fs::directory_iterator(Home() + "/idxhost")) dbNames.push_back(entry.path().filename());
    ASSERT_EQ(dbNames.size(), 2u);
    LoopbackHttpServer http;
    ASSERT_FALSE(http.Url().empty());
    {
        IdxhostProcess first({"--home", Home(), "export", Tree(), "--to", http.Url() + "/upload"}, m_scratch.file("first"));
        IdxhostProcess second({"--home", Home(), "export", otherTree, "--to", http.Url() + "/upload"},
                              m_scratch.file("second"));
        const IdxhostEnd firstEnd = first.Wait();
        const IdxhostEnd secondEnd = second.Wait();
        EXPECT_EQ(firstEnd.status, 0) << firstEnd.err;
        EXPECT_EQ(secondEnd.status, 0) << secondEnd.err;
    }
    const std::map<std::string, std::string> uploads = http.Uploads();
    EXPECT_EQ(uploads.size(), static_cast<size_t>(http.RequestCount())) << "an upload took the name of another";
    std::map<std::string, int> perDatabase;
    for (const auto& [name, body] : uploads) {
        for (const std::string& db : dbNames) perDatabase[db] += name.find("_" + db + "_") != std::string::npos;
    }
    for (const std::string& db : dbNames) EXPECT_GT(perDatabase[db], 0) << db;
    EXPECT_EQ(perDatabase[dbNames[0]] + perDatabase[dbNames[1]], static_cast<int>(uploads.size()));
}

// An FTP export into a folder the server does not have yet makes it and uploads into it.
TEST_F(ExportCommandTest, AnFtpExportMakesItsFolder) {
    fs::create_directories(m_scratch.file("ftproot"));
    LoopbackFtpServer ftp(m_scratch.file("ftproot"), "ftpuser", "ftppass");
    ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
    const IdxhostEnd end =
        Run({"export", Tree(), "--to", ftp.Url() + "/new/sub", "--user", "ftpuser", "--password", "ftppass"});
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "exported [" + Tree() + "] to " + ftp.Url() + "/new/sub\n");
    ASSERT_TRUE(fs::is_directory(m_scratch.file("ftproot/new/sub")));
    EXPECT_FALSE(fs::is_empty(m_scratch.file("ftproot/new/sub")));
    EXPECT_FALSE(fs::exists(Home() + "/exports/KeskIdxDB")) << "no copy fell back";
}

}  // namespace
}  // namespace IdxTest
