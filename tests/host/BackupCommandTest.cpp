// The host's backup command against a real directory tree made by each test: a full job puts one
// version of every file into the index, symbolic links included and never followed; an
// incremental job adds new versions of changed and new files and marks deleted ones; a damaged
// action log fails its job and leaves the index as it was, and the next run sends the changes
// again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogWriter.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "support/ActionLogFixture.h"

using namespace I2;
namespace fs = std::filesystem;

namespace {

struct IndexedVersion {
    uint64_t size = 0;
    uint32_t deathImage = 0;  // non-zero: deleted by that image's job
};

// The file versions of the index, by path, in the order they were added.
using IndexFiles = std::map<std::string, std::vector<IndexedVersion>>;

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class BackupCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        IndexDirManager::Instance()->SetIndexHome(Home());
        IdxCTreeDbManager::Instance()->Reset();
        m_options.home = Home();
        m_options.directory = Tree();
        m_options.itemsPerLog = 7;  // several logs per job
    }
    void TearDown() override {
        IdxCTreeDbManager::Instance()->Reset();
        // A scratch directory with an unreadable file is still removable by its owner.
        for (const std::string& path : m_lockedPaths) ::chmod(path.c_str(), 0644);
    }

    std::string Home() const { return m_scratch.file("home"); }
    std::string Tree() const { return m_scratch.file("tree"); }

    // Three folders of ten files each, a nested folder, a link to a file of the tree and a link to
    // a folder out of it; returns the number of files (links included) a backup must send.
    size_t MakeTree() {
        for (int folder = 0; folder < 3; ++folder) {
            for (int file = 0; file < 10; ++file) {
                WriteFile(Tree() + "/dir" + std::to_string(folder) + "/file" + std::to_string(file) + ".txt",
                          std::string(static_cast<size_t>(10 + folder * 10 + file), 'x'));
            }
        }
        WriteFile(Tree() + "/dir0/nested/deep.txt", "deep");
        fs::create_symlink(Tree() + "/dir1/file1.txt", Tree() + "/dir2/link-to-file");
        fs::create_symlink("/etc", Tree() + "/link-out-of-tree");
        return 30 + 1 + 2;
    }

    // A file nobody but root can read; returns false (nothing made) when running as root.
    bool MakeUnreadableFile(const std::string& path) {
        if (::geteuid() == 0) return false;
        WriteFile(path, "secret");
        ::chmod(path.c_str(), 0);
        m_lockedPaths.push_back(path);
        return true;
    }

    IndexFiles ReadIndexFiles() {
        IndexFiles files;
        std::string dbGroup, dbName;
        IdxHost::DatabaseOf(fs::canonical(Tree()).string(), dbGroup, dbName);
        IdxUnixFSApp app;
        EXPECT_TRUE(app.OpenDb(db_params_t(dbGroup, dbName), DBMODE_READ).IsSuccess());
        FSView* view = nullptr;
        KeskError err = app.OpenFsView("default", "1", view);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        if (view == nullptr) return files;
        auto cursor = view->GetVersionTable()->NewCursor();
        for (view->GetVersionTable()->CTreeTableBase::Scan(*cursor); cursor->IsOK(); ++*cursor) {
            if (view->IsFolder(cursor->GetNodeId())) continue;
            std::string path;
            EXPECT_TRUE(view->GetFullPathForFile(cursor->GetNodeId(), path));
            files[path].push_back({cursor->GetAppSize(), cursor->GetDeathImage()});
        }
        (void)app.CloseDb();
        return files;
    }

    IdxHost::BackupResult Backup() {
        IdxHost::BackupResult result;
        KeskError err = IdxHost::RunBackup(m_options, result);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        return result;
    }

    IdxTest::ScratchDirectory m_scratch{"host-backup"};
    IdxHost::BackupOptions m_options;
    std::vector<std::string> m_lockedPaths;
};

TEST_F(BackupCommandTest, AFullJobIndexesEveryFileOnceAndFollowsNoLink) {
    const size_t files = MakeTree();
    const bool unreadable = MakeUnreadableFile(Tree() + "/dir1/locked.txt");

    const IdxHost::BackupResult result = Backup();
    EXPECT_TRUE(result.committed);
    EXPECT_FALSE(result.incremental);
    EXPECT_GT(result.logs, 1u);

    const IndexFiles index = ReadIndexFiles();
    EXPECT_EQ(index.size(), files);
    const std::string root = fs::canonical(Tree()).string();
    for (const auto& [path, versions] : index) {
        EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path << " lies out of the tree";
        EXPECT_EQ(versions.size(), 1u) << path;
    }
    ASSERT_EQ(index.count(root + "/dir2/file5.txt"), 1u);
    EXPECT_EQ(index.at(root + "/dir2/file5.txt")[0].size, 35u);
    EXPECT_EQ(index.count(root + "/link-out-of-tree"), 1u);

    if (unreadable) {
        EXPECT_EQ(index.count(root + "/dir1/locked.txt"), 0u);
        ASSERT_EQ(result.problems.size(), 1u);
        EXPECT_NE(result.problems[0].find("dir1/locked.txt"), std::string::npos) << result.problems[0];
    }
}

TEST_F(BackupCommandTest, AnIncrementalJobAddsNewVersionsAndMarksDeletedFiles) {
    MakeTree();
    Backup();
    const std::string root = fs::canonical(Tree()).string();

    fs::remove(Tree() + "/dir0/file3.txt");
    fs::remove_all(Tree() + "/dir0/nested");
    WriteFile(Tree() + "/dir1/file2.txt", std::string(100, 'y'));
    WriteFile(Tree() + "/dir2/file7.txt", std::string(7, 'z'));
    WriteFile(Tree() + "/dir1/added.txt", "added");
    WriteFile(Tree() + "/newdir/inner/added2.txt", "added too");

    const IdxHost::BackupResult result = Backup();
    EXPECT_TRUE(result.committed);
    EXPECT_TRUE(result.incremental);

    const IndexFiles index = ReadIndexFiles();
    struct Expected {
        const char* path;
        std::vector<uint64_t> sizes;  // every version, oldest first
        bool deleted;                 // the newest version is marked deleted
    };
    const Expected cases[] = {
        {"/dir1/file2.txt", {22, 100}, false},  {"/dir2/file7.txt", {37, 7}, false},
        {"/dir1/added.txt", {5}, false},        {"/newdir/inner/added2.txt", {9}, false},
        {"/dir0/file3.txt", {13}, true},        {"/dir0/nested/deep.txt", {4}, true},
        {"/dir0/file4.txt", {14}, false},
    };
    for (const Expected& expected : cases) {
        SCOPED_TRACE(expected.path);
        auto found = index.find(root + expected.path);
        ASSERT_NE(found, index.end());
        std::vector<uint64_t> sizes;
        for (const IndexedVersion& version : found->second) sizes.push_back(version.size);
        EXPECT_EQ(sizes, expected.sizes);
        EXPECT_EQ(found->second.back().deathImage != 0, expected.deleted);
    }

    // Nothing changed since: the next job sends nothing and still commits.
    const IdxHost::BackupResult quiet = Backup();
    EXPECT_TRUE(quiet.committed);
    EXPECT_EQ(quiet.itemsSent, 0u);
    EXPECT_EQ(ReadIndexFiles().size(), index.size());
}

TEST_F(BackupCommandTest, ADamagedLogFailsTheJobLeavesTheIndexAndTheNextRunSendsTheChangesAgain) {
    MakeTree();
    Backup();
    const IndexFiles before = ReadIndexFiles();
    WriteFile(Tree() + "/dir1/file2.txt", std::string(100, 'y'));
    WriteFile(Tree() + "/dir1/added.txt", "added");
    m_options.itemsPerLog = 2;

    IdxHost::PreparedBackup prepared;
    ASSERT_TRUE(IdxHost::PrepareBackup(m_options, prepared).IsSuccess());
    ASSERT_GE(prepared.job.logPaths.size(), 2u);
    const std::string damaged = prepared.job.logPaths[0];
    ASSERT_TRUE(ActionLogWriter::FlipByte(damaged, fs::file_size(damaged) / 2).IsSuccess());

    IdxHost::BackupResult result;
    KeskError err = IdxHost::PlayBackup(m_options, prepared, result);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Job [2] was not committed: the job failed"), std::string::npos) << err.GetText();
    EXPECT_FALSE(result.playbackErrors.empty());
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(ReadIndexFiles().size(), before.size());
    for (const auto& [path, versions] : ReadIndexFiles()) EXPECT_EQ(versions.size(), 1u) << path;
    EXPECT_TRUE(fs::exists(damaged));  // a failed job keeps its logs for a look

    // The failed job's number is used up; the next job sends the same changes.
    const IdxHost::BackupResult retry = Backup();
    EXPECT_TRUE(retry.committed);
    EXPECT_EQ(retry.jobId, 3u);
    const std::string root = fs::canonical(Tree()).string();
    const IndexFiles after = ReadIndexFiles();
    EXPECT_EQ(after.at(root + "/dir1/file2.txt").size(), 2u);
    EXPECT_EQ(after.count(root + "/dir1/added.txt"), 1u);
}

TEST_F(BackupCommandTest, ADirectoryThatIsNotAFolderIsRefused) {
    WriteFile(Tree(), "a file");
    IdxHost::BackupResult result;
    KeskError err = IdxHost::RunBackup(m_options, result);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.GetText().find("is not a folder"), std::string::npos) << err.GetText();
}

}  // namespace
