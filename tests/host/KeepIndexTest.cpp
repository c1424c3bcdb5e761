// Keeping an index with the idxhost program, as a person runs it: aging the archive files of old
// jobs, compacting, validating, erasing a path from the backups and exporting the index, each
// through the real process on a home and a tree of the test's own; compactions and backups killed
// at random moments leave an index that validates and reads as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TreeLock.h"
#include "base/WorkFolderOwner.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "host/IdxhostProcess.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"
#include "support/LoopbackFtpServer.h"
#include "support/LoopbackHttpServer.h"

namespace IdxTest {
namespace {

namespace fs = std::filesystem;

// The lines of a table's body: between its header and its closing "page ..." line.
std::vector<std::string> TableRows(const std::string& table) {
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() < 2) return {};
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
}

// The cells of a table row: columns stand two spaces or more apart.
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    const std::regex gap(" {2,}");
    for (std::sregex_token_iterator it(row.begin(), row.end(), gap, -1), end; it != end; ++it) cells.push_back(*it);
    return cells;
}

// The cell of the column named header in the row whose first cell is key; "" when none.
std::string CellOf(const std::string& table, const std::string& key, const std::string& header) {
    std::istringstream in(table);
    std::string first;
    std::getline(in, first);
    const std::vector<std::string> headers = Cells(first);
    size_t column = 0;
    while (column < headers.size() && headers[column] != header) ++column;
    for (const std::string& row : TableRows(table)) {
        const std::vector<std::string> cells = Cells(row);
        if (!cells.empty() && cells[0] == key && column < cells.size()) return cells[column];
    }
    return "";
}

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class KeepIndexTest : public ::testing::Test {
protected:
    // A run's length, measured on a run that must succeed; the moments to kill the same run at are
    // drawn evenly from 0 to it (Pause), from a seed the test's trace gives.
    std::chrono::microseconds LengthOf(const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        Ok(args);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    void PauseUpTo(std::chrono::microseconds length) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, length.count())(m_random)));
    }

    IdxhostEnd Run(const std::vector<std::string>& args, const std::string& home = "") {
        std::vector<std::string> line{"--home", home.empty() ? Home() : home};
        line.insert(line.end(), args.begin(), args.end());
        IdxhostProcess process(line, m_scratch.file("run"));
        return process.Wait();
    }
    // A run that must succeed; its output.
    IdxhostEnd Ok(const std::vector<std::string>& args, const std::string& home = "") {
        IdxhostEnd end = Run(args, home);
        EXPECT_EQ(end.status, 0) << args[0] << ": " << end.out << end.err;
        return end;
    }
    void Backup() { Ok({"backup", Tree()}); }
    // A backup after the agent lost its state: a full job, which starts a new cycle.
    void FullBackup() {
        fs::remove_all(Home() + "/agent");
        const IdxhostEnd end = Ok({"backup", Tree()});
        EXPECT_NE(end.out.find("(full)"), std::string::npos) << end.out;
    }

    // What a person reads of the tree's latest backup: its top folder and one below, every name
    // found, and what a restore of the whole tree reads.
    std::string Reads(const std::string& home = "") {
        return BrowseAndFind(home) + Ok({"browse", Tree() + "/kept"}, home).out + Ok({"restore", Tree()}, home).out;
    }
    // The browse of the tree's top folder and every name found.
    std::string BrowseAndFind(const std::string& home = "") {
        return Ok({"browse", Tree()}, home).out + Ok({"find", "*", "--under", Tree()}, home).out;
    }

    // The index database's folder: the only one the home holds.
    std::string DbDir(const std::string& home = "") const {
        for (const auto& entry : fs::directory_iterator((home.empty() ? Home() : home) + "/idxhost"))
            return entry.path();
        return "";
    }
    uintmax_t IndexBytes() const {
        std::error_code error;
        const uintmax_t wal = fs::file_size(DbDir() + "/index.db-wal", error);
        return fs::file_size(DbDir() + "/index.db") + (error ? 0 : wal);
    }

    std::string Home() const { return m_scratch.file("home"); }
    std::string Tree() const { return m_tree; }

    ScratchDirectory m_scratch{"host-keep-index"};
    const unsigned m_seed = std::random_device()();
    std::mt19937 m_random{m_seed};
    std::string m_tree = fs::weakly_canonical(m_scratch.file("tree")).string();
};

// Three backups, a folder deleted and a file changed between them, the last a full job: aging all
// but the last and compacting leave the latest backup reading byte for byte as before, only the
// kept job's version of the file, a smaller index file and a sound index.
TEST_F(KeepIndexTest, AgingTheOldCycleAndCompactingKeepTheLatestBackupAndShrinkTheIndex) {
    WriteText(Tree() + "/kept/changed.txt", "first");
    WriteText(Tree() + "/kept/same.txt", "same");
    // Enough rows to fill pages of their own: the file of a small index keeps the pages every table
    // takes however few its rows.
    for (int i = 0; i < 2000; ++i) WriteText(Tree() + "/gone/file" + std::to_string(i) + ".txt", "x");
    Backup();
    fs::remove_all(Tree() + "/gone");
    WriteText(Tree() + "/kept/changed.txt", "second");
    Backup();
    // A compaction drops the rows of archive files whose job ended before its time, in whole
    // seconds: the next job starts once the second that job 2 ended in has passed.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(std::time(nullptr) + 1));
    WriteText(Tree() + "/kept/changed.txt", "third!");
    FullBackup();
    const std::string before = Reads();
    const uintmax_t bytesBefore = IndexBytes();

    const IdxhostEnd aged = Ok({"age", Tree(), "--keep", "1"});
    EXPECT_EQ(aged.out, "aged 2 archive files of jobs 1, 2; jobs made invalid: 1, 2\n");
    EXPECT_EQ(Reads(), before) << "aged, not yet compacted";
    const IdxhostEnd compacted = Ok({"compact", Tree(), "--force"});
    EXPECT_EQ(compacted.out.rfind("compacted [" + Tree() + "] (forced): index file ", 0), 0u) << compacted.out;

    EXPECT_EQ(Reads(), before);
    const std::vector<std::string> versions = TableRows(Ok({"versions", Tree() + "/kept/changed.txt"}).out);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(Cells(versions[0]).at(4), "3") << versions[0];  // the job column
    EXPECT_LT(IndexBytes(), bytesBefore);
    const IdxhostEnd validated = Ok({"validate", Tree()});
    EXPECT_EQ(validated.out, "sound\n");
    // Compacted a moment ago: without --force the index is not due, and stays as it is.
    const uintmax_t bytesCompacted = IndexBytes();
    EXPECT_EQ(Ok({"compact", Tree()}).out.rfind("not compacted: [" + Tree() + "] is not due", 0), 0u);
    EXPECT_EQ(IndexBytes(), bytesCompacted);
}

// The compaction criteria weigh the items added since the last compaction, counted on disk by
// each backup's own process: the count was raised in the committing process's memory only, and
// every later run read 0 however many items were added.
TEST_F(KeepIndexTest, TheItemsAddedSinceTheLastCompactionAreCountedOnDiskByEachBackup) {
    const auto itemsAdded = [this] {
        Indexing::DbProps props;
        EXPECT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(), props).IsSuccess());
        return props.get(Indexing::DbProps::kCompactionAuxCounter);
    };
    // Each job's line says how many items it sent; the index counts each command it played, those
    // items among them.
    const std::regex sent(R"(: (\d+) items in )");
    const auto itemsSent = [&sent](const IdxhostEnd& backup) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(backup.out, match, sent)) << backup.out;
        return match.size() > 1 ? std::stoll(match[1]) : -1;
    };
    WriteText(Tree() + "/a.txt", "a");
    WriteText(Tree() + "/b.txt", "b");
    const int64_t firstSent = itemsSent(Ok({"backup", Tree()}));
    const int64_t afterFirst = itemsAdded();
    EXPECT_GE(afterFirst, firstSent);
    EXPECT_GT(firstSent, 0);
    WriteText(Tree() + "/a.txt", "aa");
    WriteText(Tree() + "/c.txt", "c");
    const int64_t secondSent = itemsSent(Ok({"backup", Tree()}));
    EXPECT_GT(secondSent, 0);
    EXPECT_GE(itemsAdded() - afterFirst, secondSent);

    Ok({"compact", Tree(), "--force"});
    EXPECT_EQ(itemsAdded(), 0);
}

// A kept job reads what the jobs of its cycle before it sent: --keep keeps them too, and only
// earlier cycles age.
TEST_F(KeepIndexTest, AgingKeepsEveryJobOfTheCyclesTheKeptJobsReadFrom) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();  // 1, full
    WriteText(Tree() + "/kept/b.txt", "b");
    Backup();      // 2
    FullBackup();  // 3
    WriteText(Tree() + "/kept/c.txt", "c");
    Backup();  // 4
    const std::string before = Reads();
    const struct {
        const char* keep;
        std::string printed;
    } cases[] = {
        {"3", "aged 0 archive files: each of the 4 committed jobs of [" + Tree() +
                  "] is among the newest 3 or in a cycle they read from\n"},
        {"2", "aged 2 archive files of jobs 1, 2; jobs made invalid: 1, 2\n"},
        {"1", "aged 0 archive files of jobs 1, 2; jobs made invalid: none\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--keep ") + c.keep);
        EXPECT_EQ(Ok({"age", Tree(), "--keep", c.keep}).out, c.printed);
        EXPECT_EQ(Reads(), before);
    }
}

// Two full jobs, each a cycle of its own: keeping one job short of all of them ages the first.
TEST_F(KeepIndexTest, AgingKeepingAllButOneOfTwoFullJobsAgesTheFirst) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();  // 1, full
    WriteText(Tree() + "/kept/b.txt", "b");
    FullBackup();  // 2
    const std::string before = Reads();
    EXPECT_EQ(Ok({"age", Tree(), "--keep", "1"}).out, "aged 1 archive files of jobs 1; jobs made invalid: 1\n");
    EXPECT_EQ(Reads(), before);
}

// Damage validate reports: it prints what is broken and exits with 1, and reads the index only, so
// that a second validate finds the same.
TEST_F(KeepIndexTest, ValidateNamesWhatIsBrokenAndLeavesItAsItIs) {
    const struct {
        const char* name;
        std::function<void(I2::IdxFSApp& app, const I2::db_params_t& params)> damage;
        std::string line;  // a line of what validate prints
    } cases[] = {
        {"location rows whose version is missing",
         [](I2::IdxFSApp& app, const I2::db_params_t& params) {
             ASSERT_TRUE(app.OpenDb(params, I2::DBMODE_WRITE).IsSuccess());
             I2::FSView* view = nullptr;
             ASSERT_TRUE(app.OpenFsView("default", "1", view).IsSuccess());
             std::string sql;
             for (int row = 0; row < 3; ++row) {
                 sql += "INSERT INTO " + view->GetLocationTable()->GetTableName() +
                        " (version, afile, offset, flags) VALUES (" + std::to_string(900000 + row) + ", 1, 0, 0);";
             }
             ASSERT_TRUE(view->GetStore()->Execute(sql).IsSuccess());
             ASSERT_TRUE(app.CloseDb().IsSuccess());
         },
         "rule [location.version] in view [default] component [1]: 3 rows"},
        {"a component the properties list and the file lacks",
         [](I2::IdxFSApp&, const I2::db_params_t& params) {
             Indexing::DbProps props;
             ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->ReadDbProps(params, props).IsSuccess());
             auto views = props.edit(Indexing::DbProps::kViews);
             views[0].edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "9");
             ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->FlushDbProps(params, props).IsSuccess());
         },
         "corruption check: Component [9] of view [default] cannot be opened: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home());
        fs::remove_all(Tree());
        WriteText(Tree() + "/kept/a.txt", "a");
        Backup();
        ASSERT_EQ(Ok({"validate", Tree()}).out, "sound\n");
        {
            I2::IndexDirManager::Instance()->SetIndexHome(Home());
            std::unique_ptr<I2::IdxCTreeApp> created(I2::CreateIdxCTreeApp(29));
            auto* app = dynamic_cast<I2::IdxFSApp*>(created.get());
            ASSERT_NE(app, nullptr);
            c.damage(*app, I2::db_params_t("idxhost", fs::path(DbDir()).filename()));
            I2::IdxCTreeDbManager::Instance()->Reset();
            I2::IndexStore::CloseAllIdle();
        }
        for (const char* run : {"first", "second"}) {
            SCOPED_TRACE(run);
            const IdxhostEnd validated = Run({"validate", Tree()});
            EXPECT_EQ(validated.status, 1);
            EXPECT_EQ(validated.out.rfind("broken: [" + Tree() + "]\n", 0), 0u) << validated.out;
            EXPECT_NE(validated.out.find("\n" + c.line), std::string::npos) << validated.out;
        }
    }
}

TEST_F(KeepIndexTest, EraseTakesAFileFromTheBackupsOnce) {
    WriteText(Tree() + "/kept/ten.txt", "0123456789");
    WriteText(Tree() + "/kept/other.txt", "other");
    Backup();
    const std::string folderSize = CellOf(Ok({"browse", Tree()}).out, "kept", "SIZE");
    ASSERT_EQ(folderSize, "15");

    // Times the erase cannot carry are refused before anything is sent: read as its wrapped value,
    // one before 1970 would erase every version, one past 2038 none while saying it had.
    for (const char* before : {"1960-01-01", "2107-01-01"}) {
        SCOPED_TRACE(before);
        const IdxhostEnd refused = Run({"erase", Tree() + "/kept/ten.txt", "--before", before});
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("idxhost: erase: bad value [" + std::string(before) + "] for --before: an erase "
                                   "names a time from 1970-01-01 to 2038-01-19 03:14:07 UTC"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(CellOf(Ok({"browse", Tree() + "/kept"}).out, "ten.txt", "NAME"), "ten.txt");

    const IdxhostEnd erased = Ok({"erase", Tree() + "/kept/ten.txt"});
    EXPECT_EQ(erased.out.rfind("erased 1 items of [" + Tree() + "/kept/ten.txt] backed up before ", 0), 0u)
        << erased.out;
    EXPECT_NE(erased.out.find("; space freed: 10 bytes\n"), std::string::npos) << erased.out;
    EXPECT_EQ(CellOf(Ok({"browse", Tree() + "/kept"}).out, "ten.txt", "NAME"), "");
    EXPECT_EQ(CellOf(Ok({"browse", Tree() + "/kept"}).out, "other.txt", "NAME"), "other.txt");
    EXPECT_EQ(CellOf(Ok({"browse", Tree()}).out, "kept", "SIZE"), "5");

    const IdxhostEnd again = Ok({"erase", Tree() + "/kept/ten.txt"});
    EXPECT_EQ(again.out.rfind("erased 0 items of ", 0), 0u) << again.out;
    EXPECT_NE(again.out.find("; space freed: 0 bytes\n"), std::string::npos) << again.out;
    EXPECT_EQ(Ok({"validate", Tree()}).out, "sound\n");
}

// The export unpacks (libarchive) into the database folder of another home, which reads as the
// original: from a 7-zip file, and from the archives uploaded to an HTTP and an FTP server on 127.0.0.1.
TEST_F(KeepIndexTest, AnExportUnpacksIntoAHomeThatReadsAsTheOriginal) {
    WriteText(Tree() + "/kept/a.txt", "a");
    WriteText(Tree() + "/kept/deep/b.txt", "bb");
    Backup();
    WriteText(Tree() + "/kept/c.txt", "ccc");
    Backup();
    const std::string original = Reads();
    const std::string dbName = fs::path(DbDir()).filename();

    {
        SCOPED_TRACE("to a file");
        const std::string archive = m_scratch.file("exports/index.7z");
        fs::create_directories(m_scratch.file("exports"));
        const IdxhostEnd exported = Ok({"export", Tree(), "--to", archive});
        EXPECT_EQ(exported.out, "exported [" + Tree() + "] to " + archive + ": " +
                                    std::to_string(fs::file_size(archive)) + " bytes\n");
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_scratch.file("exports")), fs::directory_iterator()),
                  std::vector<fs::path>{archive})
            << "nothing else is left beside it";
        std::map<std::string, ArchiveEntry> entries;
        std::string why;
        ASSERT_TRUE(ReadArchive(archive, entries, why)) << why;
        const std::string home = m_scratch.file("unpacked-file");
        for (const auto& [path, entry] : entries) {
            ASSERT_EQ(path.rfind(dbName + "/", 0), 0u) << path;
            if (!entry.folder) WriteText(home + "/idxhost/" + path, entry.content);
        }
        EXPECT_EQ(Reads(home), original);
    }
    // Each upload is an archive of one file, below the database's folder of the home it came from.
    const auto unpackUploads = [&](const std::map<std::string, std::string>& uploads, const std::string& home) {
        ASSERT_FALSE(uploads.empty());
        const std::string inside = "/idxhost/" + dbName + "/";
        for (const auto& [name, body] : uploads) {
            WriteWholeFile(m_scratch.file("upload.7z"), body);
            std::map<std::string, ArchiveEntry> entries;
            std::string why;
            ASSERT_TRUE(ReadArchive(m_scratch.file("upload.7z"), entries, why)) << name << ": " << why;
            for (const auto& [path, entry] : entries) {
                const size_t at = path.find(inside);
                ASSERT_NE(at, std::string::npos) << path;
                WriteText(home + "/idxhost/" + dbName + "/" + path.substr(at + inside.size()), entry.content);
            }
        }
    };
    {
        SCOPED_TRACE("to an HTTP server");
        LoopbackHttpServer http;
        ASSERT_FALSE(http.Url().empty());
        const IdxhostEnd exported =
            Ok({"export", Tree(), "--to", http.Url() + "/upload", "--user", "u", "--password", "p"});
        EXPECT_EQ(exported.out, "exported [" + Tree() + "] to " + http.Url() + "/upload\n");
        unpackUploads(http.Uploads(), m_scratch.file("unpacked-http"));
        EXPECT_EQ(Reads(m_scratch.file("unpacked-http")), original);
    }
    {
        SCOPED_TRACE("to an FTP server");
        fs::create_directories(m_scratch.file("ftproot"));
        LoopbackFtpServer ftp(m_scratch.file("ftproot"), "ftpuser", "ftppass");
        ASSERT_FALSE(ftp.Url().empty()) << ftp.Failure();
        const IdxhostEnd exported =
            Ok({"export", Tree(), "--to", ftp.Url(), "--user", "ftpuser", "--password", "ftppass"});
        EXPECT_EQ(exported.out, "exported [" + Tree() + "] to " + ftp.Url() + "\n");
        std::map<std::string, std::string> uploads;
        for (const auto& entry : fs::recursive_directory_iterator(m_scratch.file("ftproot"))) {
            if (entry.is_regular_file()) uploads[entry.path().string()] = ReadWholeFile(entry.path().string());
        }
        unpackUploads(uploads, m_scratch.file("unpacked-ftp"));
        EXPECT_EQ(Reads(m_scratch.file("unpacked-ftp")), original);
    }
}

TEST_F(KeepIndexTest, RefusalsPrintTheReasonAndExitWithTheirStatus) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();
    fs::create_directories(m_scratch.file("never"));
    fs::create_directories(m_scratch.file("locked"));
    fs::permissions(m_scratch.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"compact of a directory never backed up",
         {"compact", m_scratch.file("never")},
         1,
         "idxhost: compact failed: error 2: No index holds [" + m_scratch.file("never") + "]"},
        {"export into a file's place",
         {"export", Tree(), "--to", Tree() + "/kept/a.txt/index.7z"},
         1,
         "Cannot make a work folder in [" + Tree() + "/kept/a.txt]: Not a directory"},
        {"age keeping words", {"age", Tree(), "--keep", "abc"}, 2, "idxhost: age: bad value [abc] for --keep"},
        {"export onto a folder",
         {"export", Tree(), "--to", m_scratch.file("never")},
         1,
         "[" + m_scratch.file("never") + "] is not a regular file"},
        {"a browse of an empty path", {"browse", ""}, 2, "idxhost: browse: empty argument"},
        {"a page past 64 bits", {"browse", Tree(), "--page", "9223372036854775808"}, 2, "idxhost: browse: bad option [--page]"},
        {"a page size past 64 bits",
         {"find", "*", "--page-size", "99999999999999999999"},
         2,
         "idxhost: find: bad option [--page-size]"},
    };
    // Permissions do not hold the superuser back.
    if (::geteuid() != 0) {
        cases.push_back({"export to a folder without write permission",
                         {"export", Tree(), "--to", m_scratch.file("locked/index.7z")},
                         1,
                         "Cannot make a work folder in [" + m_scratch.file("locked") + "]"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IdxhostEnd end = Run(c.args);
        EXPECT_EQ(end.status, c.status);
        EXPECT_NE(end.err.find(c.reason), std::string::npos) << end.err;
        EXPECT_EQ(end.out, "");
    }
    fs::permissions(m_scratch.file("locked"), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(Tree() + "/kept/a.txt/index.7z"));
    EXPECT_FALSE(fs::exists(m_scratch.file("KeskIdxDB"))) << "a failed export leaves no archive behind";
}

// Compactions of one index run by three processes at once: each works in a folder of its own, one
// puts its copy in place, and one that finds the index changed since its copy is refused and says why.
// A relative path is made absolute from the working folder: from one that is gone it has no
// absolute form, and each command says that no index holds it instead of aborting.
TEST_F(KeepIndexTest, ARelativePathFromAWorkingFolderThatIsGoneIsRefusedCleanly) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();
    const fs::path before = fs::current_path();
    const std::string gone = m_scratch.file("gone");
    fs::create_directories(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    fs::remove(gone);
    const std::vector<std::vector<std::string>> lines = {
        {"browse", "kept"}, {"restore", "kept"}, {"validate", "kept"}, {"prune", "kept"}};
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(args.front());
        const IdxhostEnd end = Run(args);
        EXPECT_EQ(end.status, 1) << end.err;
        EXPECT_NE(end.err.find("[kept]"), std::string::npos) << end.err;
    }
    fs::current_path(before);
}

TEST_F(KeepIndexTest, CompactionsRunTogetherOneCompactsAndTheOthersAreRefusedCleanly) {
    for (int i = 0; i < 20; ++i) WriteText(Tree() + "/kept/file" + std::to_string(i) + ".txt", "k");
    Backup();
    const std::string before = BrowseAndFind();
    std::vector<std::unique_ptr<IdxhostProcess>> compactions;
    for (int i = 0; i < 3; ++i) {
        compactions.push_back(
            std::make_unique<IdxhostProcess>(std::vector<std::string>{"--home", Home(), "compact", Tree(), "--force"},
                                             m_scratch.file("compaction" + std::to_string(i))));
    }
    int compacted = 0;
    for (const auto& compaction : compactions) {
        const IdxhostEnd end = compaction->Wait();
        if (end.status == 0) {
            EXPECT_EQ(end.out.rfind("compacted [", 0), 0u) << end.out;
            ++compacted;
        } else {
            EXPECT_EQ(end.status, 1) << end.err;
            EXPECT_EQ(end.err.rfind("idxhost: compact of [" + Tree() + "] refused: Unable to compact DB [", 0), 0u)
                << end.err;
        }
    }
    EXPECT_GE(compacted, 1);
    EXPECT_EQ(Ok({"validate", Tree()}).out, "sound\n");
    EXPECT_EQ(BrowseAndFind(), before);
}

// Damage of the index is answered by each command, which exits with 1: a file cut inside its last
// page (the reads took the missing bytes for an empty page), which no command writes then, and a
// component the properties list first that the file lacks, which no write makes anew (a write
// made it, empty, and every read then answered "0 in all"; the components the file holds still
// take what is written to them).
TEST_F(KeepIndexTest, EveryCommandAnswersADamagedIndexAndLeavesItAsItIs) {
    const struct {
        const char* name;
        std::function<void(const std::string& dbDir)> damage;
        bool fileStays;
    } cases[] = {
        {"a file cut inside its last page",
         [](const std::string& dbDir) {
             const std::string file = dbDir + "/index.db";
             ASSERT_FALSE(fs::exists(file + "-wal"));
             fs::resize_file(file, fs::file_size(file) - 100);
         },
         true},
        {"a component listed first that the file lacks",
         [](const std::string& dbDir) {
             Indexing::DbProps props;
             ASSERT_TRUE(I2::Utils::ReadDbPropsFromDisk(dbDir, props).IsSuccess());
             auto components = props.edit(Indexing::DbProps::kViews)[0].edit(Indexing::DbView::kComponents);
             components.add(Indexing::DbComponent(components[0]));
             components[0].set(Indexing::DbComponent::kComponentId, "9");
             ASSERT_TRUE(I2::Utils::DumpDbPropsToDisk(dbDir, props).IsSuccess());
         },
         false},
    };
    const auto contentOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home());
        fs::remove_all(Tree());
        for (int i = 0; i < 20; ++i) WriteText(Tree() + "/kept/file" + std::to_string(i) + ".txt", "x");
        Backup();
        c.damage(DbDir());
        if (HasFatalFailure()) return;
        const std::string index = contentOf(DbDir() + "/index.db");
        const std::string props = contentOf(DbDir() + "/dbprops.xml");
        WriteText(Tree() + "/kept/new.txt", "new");
        const std::vector<std::vector<std::string>> commands = {
            {"browse", Tree() + "/kept"},
            {"find", "*", "--under", Tree()},
            {"versions", Tree() + "/kept/file1.txt"},
            {"restore", Tree()},
            {"erase", Tree() + "/kept/file1.txt"},
            {"prune", Tree(), "--keep-versions", "1"},
            {"backup", Tree()},
            {"validate", Tree()},
            {"browse", Tree() + "/kept"},
        };
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[0]);
            const IdxhostEnd end = Run(command);
            EXPECT_EQ(end.status, 1) << end.out << end.err;
            if (c.fileStays) EXPECT_TRUE(contentOf(DbDir() + "/index.db") == index) << "the index file changed";
            EXPECT_TRUE(contentOf(DbDir() + "/dbprops.xml") == props) << "the properties changed";
        }
    }
}

// An index that aging and compaction emptied of every job has no view left: it is still kept
// (validated as sound, exported, compacted and aged), and the next backup fills it again.
TEST_F(KeepIndexTest, AnIndexEmptiedByAgingAndCompactionIsStillKept) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();
    Ok({"age", Tree(), "--keep", "0"});
    Ok({"compact", Tree(), "--force"});
    EXPECT_EQ(Ok({"validate", Tree()}).out, "sound\n");
    const std::string archive = m_scratch.file("exports/empty.7z");
    EXPECT_EQ(Ok({"export", Tree(), "--to", archive}).out.rfind("exported [" + Tree() + "] to " + archive, 0), 0u);
    Ok({"compact", Tree(), "--force"});
    EXPECT_EQ(Ok({"age", Tree(), "--keep", "0"}).out.rfind("aged 0 archive files", 0), 0u);
    FullBackup();
    EXPECT_EQ(CellOf(Ok({"browse", Tree() + "/kept"}).out, "a.txt", "NAME"), "a.txt");
    EXPECT_EQ(Ok({"validate", Tree()}).out, "sound\n");
}

// A backup of the tree that runs (it holds the tree's lock) reads from the jobs of its cycle:
// aging is refused until it ended, and takes nothing from the backups.
TEST_F(KeepIndexTest, AgingIsRefusedWhileABackupOfTheTreeRuns) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();
    WriteText(Tree() + "/kept/b.txt", "b");
    Backup();
    const std::string before = Reads();
    {
        IdxHost::TreeLock running;
        ASSERT_TRUE(running.Acquire(Home(), Tree()).IsSuccess());
        const IdxhostEnd refused = Run({"age", Tree(), "--keep", "0"});
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_NE(refused.err.find("is running"), std::string::npos) << refused.err;
        EXPECT_EQ(Reads(), before);
    }
    EXPECT_EQ(Ok({"age", Tree(), "--keep", "0"}).out, "aged 2 archive files of jobs 1, 2; jobs made invalid: 1, 2\n");
}

// What killed compactions and exports left under the temporary folder, each a whole copy of the
// index, goes with the next run of the same kind; a folder a live run holds stays.
TEST_F(KeepIndexTest, WhatKilledCompactionsAndExportsLeftGoesWithTheNextRun) {
    WriteText(Tree() + "/kept/a.txt", "a");
    Backup();
    const std::string dbName = fs::path(DbDir()).filename();
    const std::string temp = Home() + "/Temp";
    const struct {
        const char* kind;
        std::string left, live;
        std::vector<std::string> run;
    } cases[] = {
        {"compaction", temp + "/11_cmp", temp + "/12_cmp", {"compact", Tree(), "--force"}},
        {"export", temp + "/idxhost/" + dbName + "/PID999999999/TID1", temp + "/idxhost/" + dbName + "/PID1/TID2",
         {"export", Tree(), "--to", m_scratch.file("exports/index.7z")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        {
            // A run killed after it claimed its folder and copied the index into it.
            I2::Utils::WorkFolderOwner killed;
            ASSERT_TRUE(killed.Claim(c.left).IsSuccess());
            fs::copy_file(DbDir() + "/index.db", c.left + "/index.db");
        }
        I2::Utils::WorkFolderOwner live;
        ASSERT_TRUE(live.Claim(c.live).IsSuccess());
        fs::remove(m_scratch.file("exports/index.7z"));
        Ok(c.run);
        EXPECT_FALSE(fs::exists(c.left));
        EXPECT_TRUE(fs::exists(c.live));
    }
}

// Twenty forced compactions killed (SIGKILL) at random moments of their run: after each the index
// validates, reads as before, and the next compaction completes.
TEST_F(KeepIndexTest, ACompactionKilledAtAnyMomentLeavesASoundIndex) {
    for (int i = 0; i < 20; ++i) WriteText(Tree() + "/kept/file" + std::to_string(i) + ".txt", std::string(i, 'k'));
    WriteText(Tree() + "/gone/old.txt", "old");
    Backup();
    fs::remove_all(Tree() + "/gone");
    FullBackup();
    Ok({"age", Tree(), "--keep", "1"});
    const std::string before = BrowseAndFind();
    const std::chrono::microseconds length = LengthOf({"compact", Tree(), "--force"});
    SCOPED_TRACE("seed " + std::to_string(m_seed));
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        {
            IdxhostProcess compaction({"--home", Home(), "compact", Tree(), "--force"}, m_scratch.file("killed"));
            PauseUpTo(length);
            compaction.Kill();
            const IdxhostEnd end = compaction.Wait();
            EXPECT_TRUE(end.killed || end.status == 0) << end.status << end.err;
        }
        EXPECT_EQ(Ok({"validate", Tree()}).out, "sound\n");
        EXPECT_EQ(BrowseAndFind(), before);
        const IdxhostEnd next = Ok({"compact", Tree(), "--force"});
        EXPECT_EQ(next.out.rfind("compacted [", 0), 0u) << next.out;
    }
}

// A backup killed while a compaction of the same index runs in another process: the compaction
// ends by itself (done, or refused while the job holds the index), and the next backup and
// compaction end well with every item of the tree in the index.
TEST_F(KeepIndexTest, ABackupKilledWhileACompactionRunsLeavesTheNextRunsAWholeIndex) {
    for (int i = 0; i < 20; ++i) WriteText(Tree() + "/kept/file" + std::to_string(i) + ".txt", "k");
    Backup();
    WriteText(Tree() + "/kept/probe.txt", "probe");
    const std::chrono::microseconds length = LengthOf({"backup", Tree()});
    SCOPED_TRACE("seed " + std::to_string(m_seed));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WriteText(Tree() + "/kept/new" + std::to_string(round) + ".txt", "new");
        fs::remove(Tree() + "/kept/file" + std::to_string(round) + ".txt");
        {
            IdxhostProcess compaction({"--home", Home(), "compact", Tree(), "--force"}, m_scratch.file("compaction"));
            IdxhostProcess backup({"--home", Home(), "backup", Tree()}, m_scratch.file("backup"));
            PauseUpTo(length);
            backup.Kill();
            const IdxhostEnd killed = backup.Wait();
            EXPECT_TRUE(killed.killed || killed.status == 0) << killed.status << killed.err;
            const IdxhostEnd compacted = compaction.Wait();
            EXPECT_TRUE(compacted.status == 0 || compacted.status == 1) << compacted.status << compacted.err;
        }
        Backup();
        const IdxhostEnd compacted = Ok({"compact", Tree(), "--force"});
        EXPECT_EQ(compacted.out.rfind("compacted [", 0), 0u) << compacted.out;
        std::set<std::string> restored;
        for (const std::string& row : TableRows(Ok({"restore", Tree()}).out)) restored.insert(Cells(row).at(0));
        std::set<std::string> paths{Tree()};
        for (const auto& entry : fs::recursive_directory_iterator(Tree())) paths.insert(entry.path().string());
        EXPECT_EQ(restored, paths);
        EXPECT_EQ(Ok({"validate", Tree()}).out, "sound\n");
    }
}

}  // namespace
}  // namespace IdxTest
