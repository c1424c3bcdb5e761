// Folder sizes: the full computation and the incremental updater on a small tree, checked against
// sizes summed independently from the files the test put there; parent-link cycles; quit.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/EvLogSink.h"
#include "core/IdxUnixFSApp.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "foldersize/FolderSizeComputation.h"
#include "playback/IdxFolderSizeUpdater.h"
#include "support/FolderSums.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

using IdxTest::IndexFixture;

constexpr const char* kLoopText = "***** Loop detected while processing folder size for node id";

// The Unix application with the fixture's common view as its open database's.
class FolderSizeApp : public IdxUnixFSApp {
public:
    explicit FolderSizeApp(IndexFixture& index) { m_dbViews[kCommonViewId] = std::shared_ptr<DbView>(&index.Common(), [](DbView*) {}); }
    ~FolderSizeApp() override { m_dbViews.clear(); }  // the fixture owns its views
};

class FolderSizeTest : public ::testing::Test {
protected:
    FolderSizeTest() : m_app(m_index) {}

    FSView& View() { return m_index.View(); }

    void AddFolder(const std::string& path, uint32_t image, uint32_t afile) {
        m_index.AddVersion(path, image, afile, ++m_time, 0, 0, "", true);
        m_folders.insert(path);
    }
    // A file version of size; counted says whether the folders above it count it.
    uint64_t AddFile(const std::string& path, uint32_t image, uint32_t afile, uint64_t size, uint32_t flags = 0,
                     bool counted = true) {
        uint64_t id = m_index.AddVersion(path, image, afile, ++m_time, flags);
        SetSize(path, id, size, counted);
        return id;
    }
    void SetSize(const std::string& path, uint64_t id, uint64_t size, bool counted = true) {
        VersionTableCursor* version = View().GetVersionTable()->SearchByVersionId(id, kCompareExact);
        EXPECT_TRUE(version->IsOK());
        version->SetAppSize(size);
        EXPECT_EQ(version->UpdateRecord(), 0);
        m_live[path] = counted ? size : 0;
    }
    void DeleteFile(const std::string& path, uint32_t image) {
        m_index.Delete(path, image);
        m_live.erase(path);
    }

    // What a folder must hold: the counted sizes of the live files below it.
    uint64_t ExpectedSize(const std::string& folder) const { return IdxTest::SumOfFilesBelow(m_live, folder); }
    VersionTableCursor* NewestVersion(const std::string& folder) {
        uint32_t node = View().DirectoryExists(folder);
        EXPECT_NE(node, 0u) << folder;
        return View().GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
    }
    uint64_t StoredSize(const std::string& folder) { return NewestVersion(folder)->GetAppSize(); }
    void ExpectEveryFolderRight(const char* when) {
        for (const std::string& folder : m_folders) {
            EXPECT_EQ(StoredSize(folder), ExpectedSize(folder)) << folder << " " << when;
        }
    }
    KeskError FullComputation(uint32_t image) {
        std::set<unsigned int> cycle;
        KeskError err = GetLatestCycleAfileIds(&m_index.Common(), cycle, image);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return m_app.DoFullFolderSizeComputation(image, &View(), cycle);
    }

    // Job 1 (full): / a a/b c e, with files in a, a/b and c.
    void FirstJob() {
        m_image1 = m_index.AddJob(1, 0x2, 100, 200);
        m_afile1 = m_index.AddAfile(11, m_image1);
        for (const char* folder : {"/", "/a", "/a/b", "/c", "/e"}) AddFolder(folder, m_image1, m_afile1);
        AddFile("/a/x.txt", m_image1, m_afile1, 100);
        AddFile("/a/y.txt", m_image1, m_afile1, 200);
        AddFile("/a/b/z.txt", m_image1, m_afile1, 300);
        AddFile("/c/w.txt", m_image1, m_afile1, 50);
        AddFile("/c/not-counted.dat", m_image1, m_afile1, 1000, 0x8, false);
        AddFile("/c/counted.dat", m_image1, m_afile1, 5, 0x8 | 0x20000000);
    }
    // Job 2 (incremental): an addition in a/b and a new folder d, a change of a/x.txt, a deletion in c.
    void SecondJob() {
        m_image2 = m_index.AddJob(2, 0x4, 300, 400);
        m_afile2 = m_index.AddAfile(12, m_image2);
        AddFile("/a/b/new.txt", m_image2, m_afile2, 40);
        AddFolder("/d", m_image2, m_afile2);
        AddFile("/d/q.txt", m_image2, m_afile2, 7);
        AddFile("/a/x.txt", m_image2, m_afile2, 150);
        DeleteFile("/c/w.txt", m_image2);
    }
    uint32_t Node(const std::string& folder) { return View().DirectoryExists(folder); }
    // Begins the scan of a computation of job 1 ahead, with work beside it. REQUIRES: a transaction is open.
    void BeginScanAheadOfFirstJob() {
        m_app.SetWorkBesideFolderScan([] {}, m_index.Common().GetStore()->RowChangeCount());
        std::set<unsigned int> cycle;
        ASSERT_TRUE(GetLatestCycleAfileIds(&m_index.Common(), cycle, m_image1).IsSuccess());
        m_app.BeginFolderScanAhead(m_image1, View(), cycle);
    }

    IndexFixture m_index;
    FolderSizeApp m_app;
    uint64_t m_time = 1000;
    uint32_t m_image1 = 0, m_afile1 = 0, m_image2 = 0, m_afile2 = 0;
    std::map<std::string, uint64_t> m_live;  // path -> counted size of its live version
    std::set<std::string> m_folders;
};

TEST_F(FolderSizeTest, IncrementalAndFullComputationMatchTheFilesBelowEachFolder) {
    FirstJob();
    KeskError err = FullComputation(m_image1);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ExpectEveryFolderRight("after the first job");
    EXPECT_EQ(StoredSize("/e"), 0u);  // an empty folder is written too

    SecondJob();
    // The live-update road: the changes of job 2 carried up by the updater.
    IdxFolderSizeUpdater updater(&View());
    updater.AddFolderDelta(Node("/a/b"), 40);
    updater.AddFolderDelta(Node("/d"), 7);
    updater.AddFolderDelta(Node("/a"), 150 - 100);
    updater.AddFolderDelta(Node("/c"), -50);
    err = updater.UpdateFolderSizeInDB(&m_app);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ExpectEveryFolderRight("after the incremental update");

    std::map<std::string, uint64_t> incremental;
    for (const std::string& folder : m_folders) incremental[folder] = StoredSize(folder);
    err = FullComputation(m_image2);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ExpectEveryFolderRight("after the second job");
    for (const std::string& folder : m_folders) EXPECT_EQ(StoredSize(folder), incremental[folder]) << folder;

    uint64_t viewSize = 0;
    ASSERT_TRUE(View().GetViewSize(viewSize).IsSuccess());
    EXPECT_EQ(viewSize, ExpectedSize("/"));
}

TEST_F(FolderSizeTest, OlderValidVersionCountsWhenTheNewestIsOutsideTheCycle) {
    FirstJob();
    SecondJob();
    // Only job 1's archive file is valid: job 2's version of x.txt and its new files do not count.
    KeskError err = m_app.DoFullFolderSizeComputation(m_image2, &View(), {m_afile1});
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(StoredSize("/a"), 100u + 200u + 300u);
    EXPECT_EQ(StoredSize("/c"), 5u);  // w.txt was deleted by the image being committed
}

// A folder's size goes to its newest version in the archive files counted, which the walk up the
// parent links passes on its way: a newer version of the folder outside them keeps what it held.
TEST_F(FolderSizeTest, AFolderSizeGoesToItsNewestVersionInTheCountedArchiveFiles) {
    FirstJob();
    SecondJob();
    AddFolder("/a", m_image2, m_afile2);
    KeskError err = m_app.DoFullFolderSizeComputation(m_image2, &View(), {m_afile1});
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    std::map<uint32_t, uint64_t> sizeByAfile;
    VersionTableCursor* version = NewestVersion("/a");
    for (const uint32_t node = Node("/a"); version->IsOK() && version->GetNodeId() == node; ++*version) {
        sizeByAfile[version->GetAfileId()] = version->GetAppSize();
    }
    const std::map<uint32_t, uint64_t> expected{{m_afile1, 100u + 200u + 300u}, {m_afile2, 0u}};
    EXPECT_EQ(sizeByAfile, expected);
    EXPECT_EQ(StoredSize("/"), 100u + 200u + 300u + 5u);
}

// A node counts by its newest valid version alone, whatever its older versions were: a folder that
// a later job backed up as a file adds that file's size to its parent, and nothing as a folder.
TEST_F(FolderSizeTest, AFolderBackedUpLaterAsAFileCountsAsThatFile) {
    FirstJob();
    ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
    SecondJob();
    AddFile("/e", m_image2, m_afile2, 9);
    m_folders.erase("/e");
    KeskError err = FullComputation(m_image2);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ExpectEveryFolderRight("after the folder became a file");
    EXPECT_EQ(StoredSize("/"), ExpectedSize("/"));
}

// The files of a folder that became a file are deleted by the same job: their versions still name
// the node as their parent, but the size written there is the file's own, not a folder total.
TEST_F(FolderSizeTest, AFolderBackedUpLaterAsAFileKeepsTheFilesSizeWhenItsFilesGo) {
    FirstJob();
    ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
    SecondJob();
    AddFile("/c", m_image2, m_afile2, 9);
    m_folders.erase("/c");
    DeleteFile("/c/not-counted.dat", m_image2);
    DeleteFile("/c/counted.dat", m_image2);
    KeskError err = FullComputation(m_image2);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(StoredSize("/c"), 9u);
    ExpectEveryFolderRight("after the folder became a file");
    EXPECT_EQ(StoredSize("/"), ExpectedSize("/"));
}

TEST_F(FolderSizeTest, UpdaterCarriesEachDeltaToEveryAncestorOnceInAnyOrder) {
    FirstJob();
    ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
    const uint64_t root = StoredSize("/"), a = StoredSize("/a"), b = StoredSize("/a/b");
    for (bool childFirst : {true, false}) {
        IdxFolderSizeUpdater updater(&View());
        if (childFirst) updater.AddFolderDelta(Node("/a/b"), -100);
        updater.AddFolderDelta(Node("/a"), -50);
        updater.AddFolderDelta(Node("/a"), 0);
        if (!childFirst) updater.AddFolderDelta(Node("/a/b"), -100);
        ASSERT_TRUE(updater.UpdateFolderSizeInDB(&m_app).IsSuccess());
        const uint64_t round = childFirst ? 1 : 2;
        EXPECT_EQ(StoredSize("/a/b"), b - 100 * round);
        EXPECT_EQ(StoredSize("/a"), a - 150 * round);
        EXPECT_EQ(StoredSize("/"), root - 150 * round);
    }
}

// Folders p, p/q, p/q/r with a file in r; the parent links of their versions are then bent
// into a cycle of the given length.
class FolderCycleTest : public FolderSizeTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(FolderCycleTest, ParentCycleIsLoggedAndCut) {
    const auto [length, fullComputation] = GetParam();
    m_image1 = m_index.AddJob(1, 0x2, 100, 200);
    m_afile1 = m_index.AddAfile(11, m_image1);
    for (const char* folder : {"/", "/p", "/p/q", "/p/q/r"}) AddFolder(folder, m_image1, m_afile1);
    AddFile("/p/q/r/f.txt", m_image1, m_afile1, 10);
    // p's parent becomes q (p <-> q) or r (p -> r -> q -> p).
    VersionTableCursor* p = NewestVersion("/p");
    p->SetParentId(Node(length == 2 ? "/p/q" : "/p/q/r"));
    ASSERT_EQ(p->UpdateRecord(), 0);

    EvLogCapture log;
    KeskError err;
    if (fullComputation) {
        err = FullComputation(m_image1);
    } else {
        IdxFolderSizeUpdater updater(&View());
        updater.AddFolderDelta(Node("/p/q/r"), 5);
        err = updater.UpdateFolderSizeInDB(&m_app);
    }
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_TRUE(log.Contains(kLoopText));
    // Each folder of the cycle is credited once at most.
    const uint64_t amount = fullComputation ? 10 : 5;
    EXPECT_LE(StoredSize("/p/q"), amount);
    EXPECT_LE(StoredSize("/p"), amount);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FolderCycleTest,
                         ::testing::Combine(::testing::Values(2, 3), ::testing::Bool()));

TEST_F(FolderSizeTest, SelfParentFolderIsLoggedAndTheRunSucceeds) {
    FirstJob();
    VersionTableCursor* b = NewestVersion("/a/b");
    b->SetParentId(Node("/a/b"));
    ASSERT_EQ(b->UpdateRecord(), 0);
    EvLogCapture log;
    ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
    EXPECT_TRUE(log.Contains(kLoopText));
    EXPECT_EQ(StoredSize("/a/b"), 300u);
    EXPECT_EQ(StoredSize("/a"), 300u);  // b no longer reaches a
}

TEST_F(FolderSizeTest, QuitStopsTheComputationWith1003) {
    FirstJob();
    BackupJobInfo job("quit-job", "bs1", "db1", 1);
    job.SetQuitFlag();
    m_app.SetJobInfoObject(&job);
    KeskError err = FullComputation(m_image1);
    m_app.SetJobInfoObject(nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), 1003);
    EXPECT_NE(err.GetText().find("Service shutdown or quit recived"), std::string::npos);
    EXPECT_EQ(StoredSize("/a"), 0u);  // nothing was written
}

// A commit's work offered to run beside the computation's scan runs there only while the writer's
// transaction has changed nothing but add versions: the scan then reads the rows the transaction
// began with on a reader's connection, which sees only committed rows, and the added ones on the
// writer. Otherwise the scan reads on the writer and the work is left to its caller. Either way the
// sizes count what the transaction holds.
TEST_F(FolderSizeTest, WorkBesideTheScanRunsOnlyWhileTheTransactionHasChangedNothingButAddedVersions) {
    enum class Change { kNone, kAddAFolderVersion, kResizeACommittedFile };
    struct Case {
        const char* name;
        bool inTransaction;
        Change change;  // made in the transaction before the computation
        bool workRunsBeside;
    };
    const Case cases[] = {
        {"unchanged transaction", true, Change::kNone, true},
        {"a version added in the transaction", true, Change::kAddAFolderVersion, true},
        {"a committed file resized in the transaction", true, Change::kResizeACommittedFile, false},
        {"no transaction", false, Change::kNone, false},
    };
    FirstJob();
    const uint64_t resized = AddFile("/c/resized.txt", m_image1, m_afile1, 60);
    AddFile("/f/g/deep.txt", m_image1, m_afile1, 70);  // its folders are made without versions
    AddFolder("/f/g", m_image1, m_afile1);               // /f keeps none: the root misses what lies below it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexStore::CloseIdle(m_index.Dir());
        IndexTransaction unit(m_index.Common().GetStoreShared());
        if (c.inTransaction) {
            ASSERT_TRUE(unit.Begin().IsSuccess());
        }
        const int64_t changesAtBegin = m_index.Common().GetStore()->RowChangeCount();
        // As a commit gives a version to a folder of the job that has none.
        if (c.change == Change::kAddAFolderVersion) AddFolder("/f", m_image1, m_afile1);
        if (c.change == Change::kResizeACommittedFile) SetSize("/c/resized.txt", resized, 61);
        int runs = 0;
        m_app.SetWorkBesideFolderScan([&] { ++runs; }, changesAtBegin);
        KeskError err = FullComputation(m_image1);
        m_app.SetWorkBesideFolderScan(nullptr, 0);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(runs, c.workRunsBeside ? 1 : 0);
        std::map<std::string, uint64_t> beside;
        for (const std::string& folder : m_folders) beside[folder] = StoredSize(folder);
        // The same transaction's computation with the writer reading every version.
        ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
        for (const std::string& folder : m_folders) EXPECT_EQ(beside[folder], StoredSize(folder)) << folder;
        if (c.inTransaction) {
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
    }
    // Every folder leads to the root again: the sums are those of the files below.
    ExpectEveryFolderRight("in the end");
}

// The scan begun ahead of a computation reads, beside the commit's steps before it, the rows the
// transaction began with; the computation reads what those steps added and stands it in for what
// the scan ahead counted of the same nodes, or scans for itself where the rows read ahead changed
// or a node changed its parent or kind. Whichever road it takes, the sizes are those of the
// writer's own scan, and the work beside runs once.
TEST_F(FolderSizeTest, ScanBegunAheadGivesTheSizesOfTheWritersOwnScan) {
    enum class Change {
        kNone,
        kAddAFolderVersion,       // a folder without a version gets one, as the commit gives it
        kNewVersionOfACountedFile,  // the node the scan ahead counted counts by the added version
        kFileBecomesAFolder,      // the node's kind changes: the tree must not keep it as a file
        kFolderBecomesAFile,      // nor keep as a folder what is now a file: its size would be overwritten
        kResizeACommittedFile,    // a row the scan ahead read is changed
    };
    struct Case {
        const char* name;
        Change change;
        bool sameImage;  // the scan ahead was begun for the computation's image
    };
    const Case cases[] = {
        {"unchanged transaction", Change::kNone, true},
        {"a folder version added", Change::kAddAFolderVersion, true},
        {"a new version of a counted file", Change::kNewVersionOfACountedFile, true},
        {"a file made a folder", Change::kFileBecomesAFolder, true},
        {"a folder made a file", Change::kFolderBecomesAFile, true},
        {"a committed file resized", Change::kResizeACommittedFile, true},
        {"begun for another image", Change::kNewVersionOfACountedFile, false},
    };
    FirstJob();
    const uint64_t resized = AddFile("/c/resized.txt", m_image1, m_afile1, 60);
    AddFile("/f/g/deep.txt", m_image1, m_afile1, 70);  // its folders are made without versions
    AddFolder("/f/g", m_image1, m_afile1);
    uint64_t size = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexStore::CloseIdle(m_index.Dir());
        IndexTransaction unit(m_index.Common().GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        int runs = 0;
        m_app.SetWorkBesideFolderScan([&] { ++runs; }, m_index.Common().GetStore()->RowChangeCount());
        std::set<unsigned int> cycle;
        ASSERT_TRUE(GetLatestCycleAfileIds(&m_index.Common(), cycle, m_image1).IsSuccess());
        m_app.BeginFolderScanAhead(c.sameImage ? m_image1 : m_image1 + 1, View(), cycle);
        switch (c.change) {
            case Change::kNone: break;
            case Change::kAddAFolderVersion: AddFolder("/f", m_image1, m_afile1); break;
            case Change::kNewVersionOfACountedFile:
                // Written whole in one row, as playback writes it: the transaction has only added rows.
                m_index.AddVersion("/a/b/z.txt", m_image1, m_afile1, ++m_time, 0, 0, "", false, ++size);
                m_live["/a/b/z.txt"] = size;
                break;
            case Change::kFileBecomesAFolder:
                AddFolder("/c/counted.dat", m_image1, m_afile1);
                m_live.erase("/c/counted.dat");
                break;
            case Change::kFolderBecomesAFile:
                m_index.AddVersion("/e", m_image1, m_afile1, ++m_time, 0, 0, "", false, ++size);
                m_folders.erase("/e");
                m_live["/e"] = size;
                break;
            case Change::kResizeACommittedFile: SetSize("/c/resized.txt", resized, ++size); break;
        }
        KeskError err = FullComputation(m_image1);
        m_app.SetWorkBesideFolderScan(nullptr, 0);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(runs, 1);
        std::map<std::string, uint64_t> ahead;
        for (const std::string& folder : m_folders) ahead[folder] = StoredSize(folder);
        // The same transaction's computation with the writer reading every version.
        ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
        for (const std::string& folder : m_folders) EXPECT_EQ(ahead[folder], StoredSize(folder)) << folder;
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    ExpectEveryFolderRight("in the end");
}

// A scan begun ahead and never taken changes nothing, and a computation after it scans for itself.
TEST_F(FolderSizeTest, ScanBegunAheadAndDroppedChangesNothing) {
    FirstJob();
    IndexTransaction unit(m_index.Common().GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    BeginScanAheadOfFirstJob();
    m_app.DropFolderScanAhead();
    EXPECT_EQ(StoredSize("/a"), 0u);
    AddFile("/a/late.txt", m_image1, m_afile1, 9);
    ASSERT_TRUE(FullComputation(m_image1).IsSuccess());
    m_app.SetWorkBesideFolderScan(nullptr, 0);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    ExpectEveryFolderRight("after the drop");
}

// The folders are looked up ahead too, on a reader's connection: the roll-up takes those lookups
// but for the folders the transaction gave versions since, which it looks up on the writer. A
// folder's size goes to its newest version in the counted archive files, the one the transaction
// added where it added one, as the writer's own lookups find it.
TEST_F(FolderSizeTest, FoldersGivenVersionsAfterTheLookupsAheadBeganTakeTheirSizesOnTheNewVersions) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;  // given a new version once the scan ahead began
    };
    const Case cases[] = {
        {"no folder", {}},
        {"a folder deep down", {"/a/b"}},
        {"a folder and its parent", {"/a", "/a/b"}},
        {"the root and a folder without files", {"/", "/e"}},
    };
    FirstJob();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexStore::CloseIdle(m_index.Dir());
        IndexTransaction unit(m_index.Common().GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        BeginScanAheadOfFirstJob();
        std::map<std::string, uint64_t> before;  // each folder's newest version when the scan began
        for (const std::string& folder : m_folders) before[folder] = NewestVersion(folder)->GetVersionId();
        for (const std::string& folder : c.folders) AddFolder(folder, m_image1, m_afile1);
        KeskError err = FullComputation(m_image1);
        m_app.SetWorkBesideFolderScan(nullptr, 0);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        for (const std::string& folder : c.folders) {
            EXPECT_GT(NewestVersion(folder)->GetVersionId(), before[folder]) << folder;
        }
        ExpectEveryFolderRight(c.name);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
}

TEST_F(FolderSizeTest, EmptyViewComputesNothing) {
    EvLogCapture log;
    EXPECT_TRUE(m_app.DoFullFolderSizeComputation(1, &View(), {}).IsSuccess());
    uint64_t size = 0;
    EXPECT_EQ(View().GetViewSize(size).GetErrNo(), 2);
}

}  // namespace
}  // namespace I2
