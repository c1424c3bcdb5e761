// The host's backup command against a real directory tree made by each test: a full job puts one
// version of every file into the index, symbolic links included and never followed; an
// incremental job adds new versions of changed and new files and marks deleted ones; a damaged
// action log fails its job and leaves the index as it was, and the next run sends the changes
// again.
#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "HostServer.h"
#include "MaintenanceCommands.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"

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
        m_options.home = Home();
        m_options.directory = Tree();
        m_options.itemsPerLog = 7;  // several logs per job
    }
    void TearDown() override {
        // A scratch directory with an unreadable file is still removable by its owner.
        for (const std::string& path : m_lockedPaths) ::chmod(path.c_str(), 0644);
    }

    std::string Home() const { return m_home.Path(); }
    std::string Tree() const { return m_home.file("tree"); }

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

    // The index of the tree under the read rules (an image counts once it has ended, and not before
    // the newest full image ended; a version or a death once its archive file or image counts): every file of the tree on disk is current
    // exactly once under its exact path with its size, nothing else is current, and every image
    // has ended or had its archive files marked failed.
    void ExpectIndexMatchesTree(const std::string& dbName) {
        const std::string root = fs::canonical(Tree()).string();
        std::map<std::string, uint64_t> onDisk;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink()) onDisk[it->path().string()] = it->path().string().size();
            else if (it->is_regular_file()) onDisk[it->path().string()] = fs::file_size(it->path());
        }
        for (const std::string& locked : m_lockedPaths) onDisk.erase(locked);

        IdxUnixFSApp app;
        ASSERT_TRUE(app.OpenDb(db_params_t("idxhost", dbName), DBMODE_READ).IsSuccess());
        CommonView* common = nullptr;
        ASSERT_TRUE(app.OpenCommonView(common).IsSuccess());
        std::set<uint32_t> endedImages, usableAfiles, imagesInUse;
        std::map<uint32_t, uint32_t> endTimes;
        uint32_t cycleStart = 0;  // the end of the newest full image
        for (auto* image = common->GetImageTable()->ScanByImageId(1); image != nullptr && image->IsOK(); ++*image) {
            if (image->GetEndTime() == 0) continue;
            endTimes[image->GetImageId()] = image->GetEndTime();
            if ((image->GetType() & kBackupTypeFullMask) != 0) cycleStart = std::max(cycleStart, image->GetEndTime());
        }
        for (const auto& [imageId, endTime] : endTimes) {
            if (endTime >= cycleStart) endedImages.insert(imageId);
        }
        std::set<uint32_t> afilesOfEndedImages;  // whatever the cycle, for the item total
        for (auto* afile = common->GetArchiveFileTable()->ScanByAfileId(1); afile != nullptr && afile->IsOK(); ++*afile) {
            if ((afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0 || (afile->GetFlags() & kAfileFlagAged) != 0) continue;
            if (endTimes.count(afile->GetImageId())) afilesOfEndedImages.insert(afile->GetAfileId());
            if (endedImages.count(afile->GetImageId())) usableAfiles.insert(afile->GetAfileId());
            else if (!endTimes.count(afile->GetImageId())) imagesInUse.insert(afile->GetImageId());
        }
        EXPECT_TRUE(imagesInUse.empty()) << "an image is neither ended nor failed: " << *imagesInUse.begin();

        FSView* view = nullptr;
        ASSERT_TRUE(app.OpenFsView("default", "1", view).IsSuccess());
        std::map<std::string, std::vector<std::pair<uint64_t, bool>>> counted;  // path -> (size, alive)
        std::set<uint32_t> liveFolders;
        auto cursor = view->GetVersionTable()->NewCursor();
        for (view->GetVersionTable()->CTreeTableBase::Scan(*cursor); cursor->IsOK(); ++*cursor) {
            if (view->IsFolder(cursor->GetNodeId())) {
                // The folders above the tree only hold what was backed up: they are no items of it.
                std::string folder;
                EXPECT_TRUE(view->GetPathForDir(cursor->GetNodeId(), folder));
                const bool inTree = folder == root || folder.rfind(root + "/", 0) == 0;
                const bool ended = cursor->GetDeathImage() != 0 && endTimes.count(cursor->GetDeathImage());
                if (!ended && inTree && afilesOfEndedImages.count(cursor->GetAfileId()))
                    liveFolders.insert(cursor->GetNodeId());
                continue;
            }
            if (!usableAfiles.count(cursor->GetAfileId())) continue;
            const bool alive = cursor->GetDeathImage() == 0 || !endedImages.count(cursor->GetDeathImage());
            std::string path;
            EXPECT_TRUE(view->GetFullPathForFile(cursor->GetNodeId(), path));
            counted[path].push_back({cursor->GetAppSize(), alive});
        }
        std::map<std::string, uint64_t> current;  // the newest counted version of each path, when alive
        for (const auto& [path, versions] : counted) {
            if (versions.back().second) current[path] = versions.back().first;
        }
        (void)app.CloseDb();
        // Links are compared by name only: their size is the agent's business.
        for (auto& [path, size] : current) {
            if (fs::is_symlink(path)) size = path.size();
        }
        EXPECT_EQ(current, onDisk);

        // The file total of the properties is the number of current items, folders included (a
        // folder the agent never sends again stays current from an earlier cycle).
        Indexing::DbProps props;
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->ReadDbProps(db_params_t("idxhost", dbName), props).IsSuccess());
        const int64_t total =
            props.get(Indexing::DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex);
        EXPECT_EQ(total, static_cast<int64_t>(current.size() + liveFolders.size()));
    }

    IdxHost::BackupResult Backup() {
        IdxHost::BackupResult result;
        KeskError err = IdxHost::RunBackup(m_options, result);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        return result;
    }

    IdxTest::IndexHome m_home{"host-backup"};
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
    // The index's part is measured, and lies inside the whole run.
    EXPECT_GT(result.indexSeconds, 0.0);
    EXPECT_LE(result.indexSeconds, result.seconds);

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

TEST_F(BackupCommandTest, TheFileTotalIsTheTreesItemsNotTheFoldersAboveIt) {
    // The tree lies some folders deep: the folders above it are in the index, but no items of it.
    MakeTree();
    const std::string tree = m_home.file("above/the/tree");
    fs::create_directories(fs::path(tree).parent_path());
    fs::rename(Tree(), tree);
    m_options.directory = tree;
    // The tree's own folder and every entry below it, links as themselves.
    auto itemsOnDisk = [this] {
        int64_t items = 1;
        for (auto it = fs::recursive_directory_iterator(m_options.directory); it != fs::recursive_directory_iterator();
             ++it) {
            ++items;
        }
        return items;
    };
    auto total = [this] {
        std::string dbGroup, dbName;
        IdxHost::DatabaseOf(fs::canonical(m_options.directory).string(), dbGroup, dbName);
        Indexing::DbProps props;
        EXPECT_TRUE(IdxCTreeDbManager::Instance()->ReadDbProps(db_params_t(dbGroup, dbName), props).IsSuccess());
        return props.get(Indexing::DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex);
    };

    const IdxHost::BackupResult first = Backup();
    ASSERT_TRUE(first.committed);
    EXPECT_EQ(total(), itemsOnDisk());
    EXPECT_EQ(total(), static_cast<int64_t>(first.itemsSent));

    fs::remove(m_options.directory + "/dir0/file3.txt");
    fs::remove_all(m_options.directory + "/dir0/nested");
    WriteFile(m_options.directory + "/dir1/added.txt", "added");
    WriteFile(m_options.directory + "/newdir/inner/added2.txt", "added too");
    const IdxHost::BackupResult incremental = Backup();
    ASSERT_TRUE(incremental.committed);
    EXPECT_TRUE(incremental.incremental);
    EXPECT_EQ(total(), itemsOnDisk());
}

TEST(BackupSummaryTest, TheLineGivesTheWholeRunAndTheIndexsPart) {
    IdxHost::BackupResult result;
    result.root = "/data";
    result.jobId = 2;
    result.incremental = true;
    result.itemsSent = 120;
    result.itemsInTree = 45012;
    result.logs = 1;
    result.seconds = 1.5;
    result.indexSeconds = 0.084;
    result.indexAfterWalkSeconds = 0.051;
    EXPECT_EQ(IdxHost::SummaryLine(result),
              "job 2 (incremental) of [/data]: 120 items in 1.50 s, 80 items/s (45012 in the tree, 1 logs played and "
              "committed in 0.08 s, 0.05 s after the walk)");
}

// A job's database is ready for its items before its first log plays: made with the job's view,
// listed in the database's properties and in its index alike, and opened again as it is.
TEST_F(BackupCommandTest, ADatabaseMadeAtAJobsStartHoldsTheJobsViewBeforeAnyLogPlays) {
    MakeTree();
    std::string dbGroup, dbName;
    IdxHost::DatabaseOf(fs::canonical(Tree()).string(), dbGroup, dbName);
    const ActionLogCommands::StreamInfoSpec stream;  // the view and component a job's items go to
    for (const bool expectCreated : {true, false}) {
        IdxHost::HostServer server(m_options.appType);
        bool created = false;
        ASSERT_TRUE(server.OpenJobDatabase(dbGroup, dbName, stream.viewName, stream.componentName, created).IsSuccess());
        EXPECT_EQ(created, expectCreated);
    }
    DbCache* cache = nullptr;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(dbGroup, dbName), cache).IsSuccess());
    const std::string viewKey = stream.viewName + "*" + stream.componentName;
    EXPECT_TRUE(cache->ViewIdComponentIdExists(viewKey));
    std::shared_ptr<IndexStore> store;
    ASSERT_TRUE(IndexStore::Open(cache->GetPath(), false, store).IsSuccess());
    IndexStore::ViewEntry entry;
    bool listed = false;
    ASSERT_TRUE(store->FindView(viewKey, entry, listed).IsSuccess());
    EXPECT_TRUE(listed);
    EXPECT_TRUE(ReadIndexFiles().empty());
}

// A first run killed while it made the tree's database, once the database's properties were
// written and before its index was: the next backup makes the index and commits the full job.
TEST_F(BackupCommandTest, ARunKilledWhileItMadeTheDatabaseLeavesAHomeTheNextBackupCompletes) {
    const size_t files = MakeTree();
    std::string dbGroup, dbName;
    IdxHost::DatabaseOf(fs::canonical(Tree()).string(), dbGroup, dbName);
    {
        IdxUnixFSApp creator;
        ASSERT_TRUE(creator.CreateDb(dbGroup, dbName).IsSuccess());
        ASSERT_TRUE(creator.CloseDb().IsSuccess());
    }
    std::string dbDir;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbPath(db_params_t(dbGroup, dbName), dbDir).IsSuccess());
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbDir + "/" + IndexStore::kFileName + suffix);
    IdxCTreeDbManager::Instance()->Reset();  // the next run is a new process

    const IdxHost::BackupResult result = Backup();
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(ReadIndexFiles().size(), files);
    ExpectIndexMatchesTree(result.dbName);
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

// The paths a job's logs add and delete, each relative to root ("." for root itself).
struct SentPaths {
    std::set<std::string> added;
    std::set<std::string> deleted;
};

SentPaths SentBy(const IdxHost::WrittenJob& job, const std::string& root) {
    SentPaths sent;
    for (const std::string& log : job.logPaths) {
        ActionLogContents contents;
        EXPECT_TRUE(ReadActionLog(log, contents).IsSuccess()) << log;
        for (const auto& batch : contents.batches) {
            for (const KeskMessageBase& command : batch) {
                const Indexing::IdxCommand::CRef typed(command);
                const int64_t type = typed.get(Indexing::IdxCommand::kCommandType);
                if (type != ActionLogFormat::ADD_ITEM && type != ActionLogFormat::DELETE_ITEM) continue;
                const std::string path =
                    typed.get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem).get(Indexing::FSItem::kPath);
                const std::string relative = path == root ? "." : path.substr(root.size());
                (type == ActionLogFormat::ADD_ITEM ? sent.added : sent.deleted).insert(relative);
            }
        }
    }
    return sent;
}

// An incremental job reads the state the last job left beside its walk: it sends exactly the items
// that are new or changed (and the folders whose entries changed), deletes exactly what is gone (a
// folder alone for all it held), and leaves a state against which the next job sends nothing.
TEST_F(BackupCommandTest, AnIncrementalSendsExactlyWhatChangedSinceTheStateLeft) {
    struct Case {
        const char* name;
        std::function<void(const std::string& tree)> change;
        std::set<std::string> added;
        std::set<std::string> deleted;
    };
    const std::vector<Case> cases = {
        {"changed size", [](const std::string& tree) { WriteFile(tree + "/b/f1", "longer than it was"); },
         {"/b/f1"}, {}},
        {"changed time",
         [](const std::string& tree) {
             fs::last_write_time(tree + "/c/f2", fs::last_write_time(tree + "/c/f2") - std::chrono::hours(1));
         },
         {"/c/f2"}, {}},
        {"added in a new folder", [](const std::string& tree) { WriteFile(tree + "/n/m/new", "new"); },
         {".", "/n", "/n/m", "/n/m/new"}, {}},
        {"deleted folder with children", [](const std::string& tree) { fs::remove_all(tree + "/a/deep"); },
         {"/a"}, {"/a/deep"}},
        {"renamed file", [](const std::string& tree) { fs::rename(tree + "/b/f0", tree + "/b/g0"); },
         {"/b", "/b/g0"}, {"/b/f0"}},
        {"renamed folder", [](const std::string& tree) { fs::rename(tree + "/c", tree + "/c2"); },
         {".", "/c2", "/c2/f0", "/c2/f1", "/c2/f2", "/c2/link"}, {"/c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tree of its own for each case, so that each starts from a full job.
        m_options.directory = m_home.file(std::string("tree-") + std::to_string(&c - cases.data()));
        const std::string tree = m_options.directory;
        for (const char* folder : {"a", "b", "c"}) {
            for (const char* file : {"f0", "f1", "f2"}) WriteFile(tree + "/" + folder + "/" + file, file);
        }
        WriteFile(tree + "/a/deep/er/x", "x");
        WriteFile(tree + "/a/deep/y", "y");
        fs::create_symlink("f0", tree + "/c/link");
        const std::string root = fs::canonical(tree).string();
        ASSERT_TRUE(Backup().committed);

        c.change(tree);
        IdxHost::PreparedBackup prepared;
        ASSERT_TRUE(IdxHost::PrepareBackup(m_options, prepared).IsSuccess());
        const SentPaths sent = SentBy(prepared.job, root);
        EXPECT_EQ(sent.added, c.added);
        EXPECT_EQ(sent.deleted, c.deleted);
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::PlayBackup(m_options, prepared, result);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_TRUE(result.incremental);
        EXPECT_EQ(result.itemsSent, c.added.size() + c.deleted.size());

        const IdxHost::BackupResult quiet = Backup();
        EXPECT_TRUE(quiet.committed);
        EXPECT_EQ(quiet.itemsSent, 0u);
    }
}

// A state the previous version of the agent wrote (a text line per item) is still compared against:
// the next job is an incremental that sends what changed, and leaves a state of folder records.
TEST_F(BackupCommandTest, AStateOfTheFirstFormatStillMakesARightIncremental) {
    MakeTree();
    ASSERT_TRUE(Backup().committed);
    const std::string root = fs::canonical(Tree()).string();
    const std::string statePath = IdxHost::BackupState::PathFor(Home(), root);
    IdxHost::BackupState state;
    ASSERT_TRUE(state.Load(statePath).IsSuccess());
    {
        std::ofstream old(statePath, std::ios::binary | std::ios::trunc);
        old << "idxhost-backup-state 1\njob " << state.lastJobId << " seen " << state.seenJobId << "\n";
        for (const auto& [path, item] : state.items) {
            old << static_cast<char>(item.kind) << '\t' << item.size << '\t' << item.modTime << '\t' << item.changeTime
                << '\t' << item.inode << '\t' << item.mode << '\t' << item.uid << '\t' << item.gid << '\t'
                << item.linkTarget << '\t' << path << '\n';
        }
    }
    WriteFile(Tree() + "/dir2/file3.txt", "rewritten");
    IdxHost::PreparedBackup prepared;
    ASSERT_TRUE(IdxHost::PrepareBackup(m_options, prepared).IsSuccess());
    EXPECT_TRUE(prepared.warnings.empty());
    const SentPaths sent = SentBy(prepared.job, root);
    EXPECT_EQ(sent.added, std::set<std::string>{"/dir2/file3.txt"});
    EXPECT_TRUE(sent.deleted.empty());
    IdxHost::BackupResult result;
    ASSERT_TRUE(IdxHost::PlayBackup(m_options, prepared, result).IsSuccess());
    EXPECT_TRUE(result.incremental);
    std::ifstream now(statePath, std::ios::binary);
    std::string magic;
    std::getline(now, magic);
    EXPECT_EQ(magic, "idxhost-backup-state 2");
    EXPECT_EQ(Backup().itemsSent, 0u);
    ExpectIndexMatchesTree(result.dbName);
}

// A run compares each item with what the last job saw as the walk hands it on: names that sort
// around the slash ("b", "b-x", "b/inner") must not make it send an unchanged item again.
TEST_F(BackupCommandTest, ARunSendsOnlyWhatChangedWhateverTheNamesAroundTheSlash) {
    for (const char* file : {"b/inner/z", "b/a", "b-x/inner/y", "b-x.txt", "b.d/f", "b!", "b0"}) {
        WriteFile(Tree() + "/" + file, file);
    }
    EXPECT_TRUE(Backup().committed);

    EXPECT_EQ(Backup().itemsSent, 0u);

    WriteFile(Tree() + "/b/inner/z", "changed");
    WriteFile(Tree() + "/b-x/added", "added");  // changes the folder b-x as well
    fs::remove(Tree() + "/b.d/f");              // and b.d
    // A folder's times count in whole seconds: within the second of the last run the change would
    // not show. The folders are given a time of their own, as a later second would.
    for (const char* folder : {"b-x", "b.d"}) {
        fs::last_write_time(Tree() + "/" + folder, fs::last_write_time(Tree() + "/" + folder) - std::chrono::hours(1));
    }
    const IdxHost::BackupResult changed = Backup();
    EXPECT_TRUE(changed.committed);
    EXPECT_EQ(changed.itemsSent, 5u);
    ExpectIndexMatchesTree(changed.dbName);
}

// A file rewritten within the second the last run read it, keeping its size and its modification
// time, differs from what that run saw in nothing a whole second shows: the next run must send it
// all the same, once, and the run after that nothing.
TEST_F(BackupCommandTest, AFileRewrittenWithinTheSecondTheLastRunReadItIsSentAgain) {
    MakeTree();
    const std::string root = fs::canonical(Tree()).string();
    const std::string file = root + "/dir1/file4.txt";
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    EXPECT_TRUE(Backup().committed);

    WriteFile(file, std::string(static_cast<size_t>(before.st_size), 'w'));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    // The rewrite may have come a second later than the run's read: the state is given the change
    // time it left, as a read within the same second would have seen it.
    const std::string statePath = IdxHost::BackupState::PathFor(Home(), root);
    IdxHost::BackupState state;
    ASSERT_TRUE(state.Load(statePath).IsSuccess());
    ASSERT_EQ(state.items.count(file), 1u);
    state.items[file].changeTime = static_cast<int64_t>(after.st_ctime);
    ASSERT_TRUE(state.Save(statePath).IsSuccess());

    const IdxHost::BackupResult rewritten = Backup();
    EXPECT_TRUE(rewritten.committed);
    EXPECT_EQ(rewritten.itemsSent, 1u);
    const IndexFiles index = ReadIndexFiles();
    ASSERT_EQ(index.count(file), 1u);
    EXPECT_EQ(index.at(file).size(), 2u);
    ExpectIndexMatchesTree(rewritten.dbName);

    EXPECT_EQ(Backup().itemsSent, 0u);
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

// The reason a failed job gives is the error the index logged, not the notice that the job's
// playback began, which the index logs first whenever its first log creates the job.
TEST_F(BackupCommandTest, AFailedJobGivesTheIndexsErrorAsItsReason) {
    MakeTree();
    m_options.itemsPerLog = 2;
    IdxHost::PreparedBackup prepared;
    ASSERT_TRUE(IdxHost::PrepareBackup(m_options, prepared).IsSuccess());
    ASSERT_GE(prepared.job.logPaths.size(), 2u);
    const std::string damaged = prepared.job.logPaths[1];
    ASSERT_TRUE(ActionLogWriter::FlipByte(damaged, fs::file_size(damaged) / 2).IsSuccess());

    IdxHost::BackupResult result;
    const KeskError err = IdxHost::PlayBackup(m_options, prepared, result);
    EXPECT_EQ(err.GetErrNo(), 1001);
    // The run names the first log it was given, which may be one before the damaged one.
    EXPECT_NE(err.GetText().find("Job [1] was not committed: the job failed: Error in playing log ["),
              std::string::npos)
        << err.GetText();
    EXPECT_EQ(err.GetText().find("Begin playback"), std::string::npos) << err.GetText();
}

TEST_F(BackupCommandTest, ADirectoryThatIsNotAFolderIsRefused) {
    WriteFile(Tree(), "a file");
    IdxHost::BackupResult result;
    KeskError err = IdxHost::RunBackup(m_options, result);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.GetText().find("is not a folder"), std::string::npos) << err.GetText();
}

// The agent sends Unix paths: an application that splits its paths at another delimiter would
// index each item as one name beside the root, and the job would commit with nothing to read.
TEST_F(BackupCommandTest, AnApplicationOfAnotherPathFormIsRefusedAndUsesUpNothing) {
    MakeTree();
    for (unsigned long appType : {33ul, 81ul}) {
        SCOPED_TRACE(appType);
        m_options.appType = appType;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(m_options, result);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_NE(err.GetText().find("application type [" + std::to_string(appType) + "]"), std::string::npos)
            << err.GetText();
    }
    EXPECT_FALSE(fs::exists(Home() + "/idxhost"));
    m_options.appType = 29;
    const IdxHost::BackupResult result = Backup();
    EXPECT_EQ(result.jobId, 1u);
    EXPECT_FALSE(result.incremental);
    ExpectIndexMatchesTree(result.dbName);
}

// Runs that went wrong before, each followed by a backup that must leave the index exactly as
// the tree is: the job number is never one the index already played, and an interrupted job is
// failed in the index, its deletes still taking effect, and its logs removed.
enum class Damage {
    kStateLost,
    kStateOlderThanIndex,
    kKilledAfterTwoLogs,
    kDamagedLog,
    kKilledAfterItsDeletes,
    kJobCommitNamesFewerLogs,
    kStateOfTheFolderAbove,
    kIndexLost,
    kIndexOlderThanState,
    kEveryJobAged,
    kEveryJobAgedAndCompacted,
};

struct HostileCase {
    const char* name;
    Damage damage;
    uint64_t checkedJob;  // the number the checked backup must take
    // Whether it knows what the last job saw: a lost state, or one older than the index's last job
    // with no state of that job beside it, makes it full.
    bool incremental;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileRunTest : public BackupCommandTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    // Plays the first logs of the next job (all but its last when logsPlayed is 0), as a run that
    // dies then would: the job-commit file and the rest are never played.
    void PlayPart(bool damageFirstLog, size_t logsPlayed) {
        m_options.itemsPerLog = 1;
        IdxHost::PreparedBackup prepared;
        ASSERT_TRUE(IdxHost::PrepareBackup(m_options, prepared).IsSuccess());
        ASSERT_GE(prepared.job.logPaths.size(), 3u);  // the archive file, two items, its commit
        if (damageFirstLog) {
            const std::string log = prepared.job.logPaths[0];
            ASSERT_TRUE(ActionLogWriter::FlipByte(log, fs::file_size(log) / 2).IsSuccess());
        }
        IdxHost::HostServer server(m_options.appType);
        bool created = false;
        ASSERT_TRUE(server.EnsureDatabase(prepared.dbGroup, prepared.dbName, created).IsSuccess());
        const KeskMessageBase stream = ActionLogCommands::MakeStreamInfo(prepared.spec.stream);
        if (logsPlayed == 0) logsPlayed = prepared.job.logPaths.size() - 1;
        for (size_t i = 0; i < logsPlayed; ++i) {
            ASSERT_TRUE(server.QueuePlayback(0, prepared.job.logPaths[i], stream).IsSuccess());
        }
        IdxHost::HostServer::WaitForWorkers();
        m_options.itemsPerLog = 7;
    }

    // The job-commit file names a last log two before the job's last: the job must end failed
    // rather than commit without its last logs.
    void PlayWithFewerLogsNamed() {
        m_options.itemsPerLog = 1;
        IdxHost::PreparedBackup prepared;
        ASSERT_TRUE(IdxHost::PrepareBackup(m_options, prepared).IsSuccess());
        const size_t logs = prepared.job.logPaths.size();
        ASSERT_GE(logs, 3u);
        JobCommitSpec commit;
        commit.jobId = prepared.spec.stream.jobId;
        const auto& stream = prepared.spec.stream;
        commit.streams.push_back({stream.streamId, stream.viewName, stream.componentName, static_cast<uint32_t>(logs - 2)});
        ASSERT_TRUE(JobCommitFile::Write(prepared.job.jobCommitPath, JobCommitFile::Make(commit)).IsSuccess());
        IdxHost::BackupResult result;
        EXPECT_EQ(IdxHost::PlayBackup(m_options, prepared, result).GetErrNo(), 1001);
        m_options.itemsPerLog = 7;
    }

    std::string IndexFolder() const {
        std::string dbGroup, dbName;
        IdxHost::DatabaseOf(fs::canonical(Tree()).string(), dbGroup, dbName);
        return Home() + "/" + dbGroup + "/" + dbName;
    }

    void Damage(Damage damage) {
        const std::string state = IdxHost::BackupState::PathFor(Home(), fs::canonical(Tree()).string());
        switch (damage) {
            case Damage::kStateLost: fs::remove_all(Home() + "/agent"); break;
            case Damage::kStateOlderThanIndex:
                fs::copy_file(state, state + ".old");
                WriteFile(Tree() + "/dir0/between.txt", "between");
                Backup();
                fs::rename(state + ".old", state);
                break;
            case Damage::kKilledAfterTwoLogs: PlayPart(false, 2); break;
            case Damage::kDamagedLog: PlayPart(true, 2); break;
            case Damage::kKilledAfterItsDeletes:
                fs::remove(Tree() + "/dir0/file5.txt");
                fs::remove_all(Tree() + "/dir0/nested");
                PlayPart(false, 0);
                break;
            case Damage::kJobCommitNamesFewerLogs: PlayWithFewerLogsNamed(); break;
            case Damage::kIndexLost:
                IdxCTreeDbManager::Instance()->Reset();
                IndexStore::CloseAllIdle();
                fs::remove_all(IndexFolder());
                break;
            case Damage::kIndexOlderThanState: {
                // The index as it was before the state's job: restored from a copy taken then.
                IdxCTreeDbManager::Instance()->Reset();
                IndexStore::CloseAllIdle();
                fs::copy(IndexFolder(), IndexFolder() + ".old", fs::copy_options::recursive);
                Backup();
                IdxCTreeDbManager::Instance()->Reset();
                IndexStore::CloseAllIdle();
                fs::remove_all(IndexFolder());
                fs::rename(IndexFolder() + ".old", IndexFolder());
                break;
            }
            case Damage::kEveryJobAged:
            case Damage::kEveryJobAgedAndCompacted: {
                IdxHost::MaintenanceOptions options;
                options.home = Home();
                options.path = fs::canonical(Tree()).string();
                options.keep = 0;
                options.force = true;
                std::FILE* quiet = std::fopen("/dev/null", "w");
                ASSERT_EQ(IdxHost::RunAge(options, quiet, quiet), 0);
                if (damage == Damage::kEveryJobAgedAndCompacted) {
                    ASSERT_EQ(IdxHost::RunCompact(options, quiet, quiet), 0);
                }
                std::fclose(quiet);
                break;
            }
            case Damage::kStateOfTheFolderAbove: {
                // The state a backup of the folder above the tree leaves: that folder, then the
                // tree as it is now, put where the tree's own state belongs.
                const std::string root = fs::canonical(Tree()).string();
                IdxHost::TreeScan scan;
                ASSERT_TRUE(IdxHost::ScanTree(root, scan).IsSuccess());
                scan.items.emplace(fs::path(root).parent_path().string(), scan.items.at(root));
                IdxHost::StagedState staged;
                ASSERT_TRUE(staged.Write(1, scan.items, state).IsSuccess());
                ASSERT_TRUE(staged.PutInPlace().IsSuccess());
                break;
            }
        }
    }
};

TEST_P(HostileRunTest, TheNextBackupLeavesTheIndexAsTheTreeIs) {
    const HostileCase& c = GetParam();
    MakeTree();
    Backup();
    WriteFile(Tree() + "/dir1/file2.txt", std::string(100, 'y'));
    WriteFile(Tree() + "/dir2/added.txt", "added");
    Damage(c.damage);
    IdxCTreeDbManager::Instance()->Reset();  // the checked backup runs in a new process
    WriteFile(Tree() + "/dir1/late.txt", "late");
    if (c.incremental) fs::remove(Tree() + "/dir0/file3.txt");

    const IdxHost::BackupResult result = Backup();
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(result.jobId, c.checkedJob);
    EXPECT_EQ(result.incremental, c.incremental);
    ExpectIndexMatchesTree(result.dbName);
    std::vector<std::string> jobFolders;
    for (const auto& entry : fs::directory_iterator(Home() + "/agent/jobs/" + result.dbName))
        jobFolders.push_back(entry.path().filename().string());
    EXPECT_TRUE(jobFolders.empty()) << "logs left of job " << jobFolders.front();
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileRunTest,
                         ::testing::Values(HostileCase{"StateLost", Damage::kStateLost, 2, false},
                                           HostileCase{"StateOlderThanIndex", Damage::kStateOlderThanIndex, 3, false},
                                           HostileCase{"KilledAfterTwoLogs", Damage::kKilledAfterTwoLogs, 3, true},
                                           HostileCase{"DamagedLog", Damage::kDamagedLog, 3, true},
                                           HostileCase{"KilledAfterItsDeletes", Damage::kKilledAfterItsDeletes, 3, true},
                                           HostileCase{"JobCommitNamesFewerLogs", Damage::kJobCommitNamesFewerLogs, 3, true},
                                           HostileCase{"StateOfTheFolderAbove", Damage::kStateOfTheFolderAbove, 2, false},
                                           HostileCase{"IndexLost", Damage::kIndexLost, 2, false},
                                           HostileCase{"IndexOlderThanState", Damage::kIndexOlderThanState, 3, false},
                                           HostileCase{"EveryJobAged", Damage::kEveryJobAged, 2, false},
                                           HostileCase{"EveryJobAgedAndCompacted", Damage::kEveryJobAgedAndCompacted, 2, false}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(BackupCommandTest, ASecondBackupOfTheTreeWhileOneRunsIsRefused) {
    MakeTree();
    const std::string root = fs::canonical(Tree()).string();
    IdxHost::PreparedBackup running;
    ASSERT_TRUE(IdxHost::PrepareBackup(m_options, running).IsSuccess());

    IdxHost::BackupResult second;
    KeskError err = IdxHost::RunBackup(m_options, second);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Another backup of [" + root + "] is running"), std::string::npos) << err.GetText();

    IdxHost::BackupResult first;
    ASSERT_TRUE(IdxHost::PlayBackup(m_options, running, first).IsSuccess());
    EXPECT_EQ(first.jobId, 1u);
    WriteFile(Tree() + "/dir1/after.txt", "after");
    const IdxHost::BackupResult next = Backup();  // the tree is free again
    EXPECT_EQ(next.jobId, 2u);
    ExpectIndexMatchesTree(next.dbName);
}

// Two trees whose base names and the first 8 hexadecimal digits of their path hashes are the same
// each get an index of their own.
TEST_F(BackupCommandTest, TreesWhoseShortNamesCollideKeepIndexesOfTheirOwn) {
    std::unordered_map<std::string, std::string> seen;  // short name -> tree
    std::string trees[2];
    for (uint32_t i = 0; trees[0].empty() && i < 4000000; ++i) {
        const std::string tree = m_home.file("t" + std::to_string(i)) + "/tree";
        auto [found, added] = seen.emplace(IdxHost::LegacyDatabaseName(tree), tree);
        if (!added) trees[0] = found->second, trees[1] = tree;
    }
    ASSERT_FALSE(trees[0].empty());
    WriteFile(trees[0] + "/only-in-first.txt", "first");
    WriteFile(trees[1] + "/only-in-second.txt", "second");
    std::string names[2];
    for (int i = 0; i < 2; ++i) {
        m_options.directory = trees[i];
        const IdxHost::BackupResult result = Backup();
        EXPECT_EQ(result.jobId, 1u);
        EXPECT_TRUE(result.committed);
        names[i] = result.dbName;
    }
    EXPECT_NE(names[0], names[1]);
    for (int i = 0; i < 2; ++i) {
        const std::string file = trees[i] + (i == 0 ? "/only-in-first.txt" : "/only-in-second.txt");
        IdxUnixFSApp app;
        ASSERT_TRUE(app.OpenDb(db_params_t("idxhost", names[i]), DBMODE_READ).IsSuccess());
        FSView* view = nullptr;
        ASSERT_TRUE(app.OpenFsView("default", "1", view).IsSuccess());
        std::vector<std::string> paths;
        auto cursor = view->GetVersionTable()->NewCursor();
        for (view->GetVersionTable()->CTreeTableBase::Scan(*cursor); cursor->IsOK(); ++*cursor) {
            std::string path;
            if (!view->IsFolder(cursor->GetNodeId()) && view->GetFullPathForFile(cursor->GetNodeId(), path))
                paths.push_back(path);
        }
        (void)app.CloseDb();
        EXPECT_EQ(paths, std::vector<std::string>{file});
    }
}

TEST_F(BackupCommandTest, AnIndexMadeUnderTheShorterNameStaysTheTreesIndex) {
    MakeTree();
    const IdxHost::BackupResult first = Backup();
    const std::string root = fs::canonical(Tree()).string();
    const std::string legacy = IdxHost::LegacyDatabaseName(root);
    fs::rename(Home() + "/idxhost/" + first.dbName, Home() + "/idxhost/" + legacy);
    IdxCTreeDbManager::Instance()->Reset();
    WriteFile(Tree() + "/dir1/after.txt", "after");
    const IdxHost::BackupResult next = Backup();
    EXPECT_EQ(next.dbName, legacy);
    EXPECT_TRUE(next.incremental);
    ExpectIndexMatchesTree(legacy);
}

}  // namespace
