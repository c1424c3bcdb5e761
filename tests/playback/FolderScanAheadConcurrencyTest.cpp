// The scan a full folder-size computation begins ahead reads the index on a thread of its own while
// the writer goes on adding versions in its transaction (new versions of files, new files): round
// after round, the sizes the computation writes are those of the files below each folder.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/IdxUnixFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "foldersize/FolderSizeComputation.h"
#include "support/FolderSums.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

using IdxTest::IndexFixture;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 30;
constexpr int kRounds = 12;

class ScanAheadApp : public IdxUnixFSApp {
public:
    explicit ScanAheadApp(IndexFixture& index) {
        m_dbViews[kCommonViewId] = std::shared_ptr<DbView>(&index.Common(), [](DbView*) {});
    }
    ~ScanAheadApp() override { m_dbViews.clear(); }  // the fixture owns its views
};

class FolderScanAheadConcurrencyTest : public ::testing::Test {
protected:
    FolderScanAheadConcurrencyTest() : m_app(m_index) {}

    void AddFolder(const std::string& path) {
        m_index.AddVersion(path, m_image, m_afile, ++m_time, 0, 0, "", true);
        m_folders.insert(path);
    }
    // A file's version written whole in one row, as playback writes it.
    void AddFile(const std::string& path, uint64_t size) {
        m_index.AddVersion(path, m_image, m_afile, ++m_time, 0, 0, "", false, size);
        m_live[path] = size;
    }
    std::string Folder(int i) const { return "/f" + std::to_string(i % 7) + "/g" + std::to_string(i); }
    // The job's folders, filesPerFolder files in each of kFolders, and emptyFolder (if any) with
    // nothing in it, among the first rows; cycle gets its archive files.
    void FirstJob(int filesPerFolder, std::set<unsigned int>& cycle, const std::string& emptyFolder = "") {
        m_image = m_index.AddJob(1, 0x2, 100, 200);
        m_afile = m_index.AddAfile(11, m_image);
        AddFolder("/");
        if (!emptyFolder.empty()) AddFolder(emptyFolder);
        for (int i = 0; i < 7; ++i) AddFolder("/f" + std::to_string(i));
        for (int i = 0; i < kFolders; ++i) {
            AddFolder(Folder(i));
            for (int j = 0; j < filesPerFolder; ++j) AddFile(Folder(i) + "/x" + std::to_string(j), 10 + i + j);
        }
        ASSERT_TRUE(GetLatestCycleAfileIds(&m_index.Common(), cycle, m_image).IsSuccess());
    }
    uint64_t StoredSize(const std::string& folder) {
        const uint32_t node = m_index.View().DirectoryExists(folder);
        EXPECT_NE(node, 0u) << folder;
        return m_index.View().GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown)->GetAppSize();
    }

    // Round after round, each in a transaction of its own: the scan begun ahead, change(round) made
    // by the writer while it reads, the computation. Each folder's size is then that of the files
    // below it, and the work beside the scan ran once.
    void RoundsOfChangesWhileTheScanReads(const std::set<unsigned int>& cycle, const std::function<void(int)>& change) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            IndexStore::CloseIdle(m_index.Dir());
            IndexTransaction unit(m_index.Common().GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            int besideRuns = 0;
            m_app.SetWorkBesideFolderScan([&] { ++besideRuns; }, m_index.Common().GetStore()->RowChangeCount());
            m_app.BeginFolderScanAhead(m_image, m_index.View(), cycle);
            change(round);
            const KeskError err = m_app.DoFullFolderSizeComputation(m_image, &m_index.View(), cycle);
            m_app.SetWorkBesideFolderScan(nullptr, 0);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            EXPECT_EQ(besideRuns, 1);
            for (const std::string& folder : m_folders) {
                EXPECT_EQ(StoredSize(folder), IdxTest::SumOfFilesBelow(m_live, folder)) << folder;
            }
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
    }

    IndexFixture m_index;
    ScanAheadApp m_app;
    uint32_t m_image = 0, m_afile = 0;
    uint64_t m_time = 1000;
    std::map<std::string, uint64_t> m_live;
    std::set<std::string> m_folders;
};

TEST_F(FolderScanAheadConcurrencyTest, SizesCountWhatTheWriterAddedWhileTheScanRead) {
    std::set<unsigned int> cycle;
    FirstJob(kFilesPerFolder, cycle);
    if (HasFatalFailure()) return;
    RoundsOfChangesWhileTheScanReads(cycle, [&](int round) {
        // While the thread reads, the writer adds versions of known files (what the scan ahead
        // counted of them gives way to these), and in the even rounds new files too (their rows
        // are not all versions: the computation then scans for itself).
        for (int i = 0; i < kFolders; i += 3) {
            AddFile(Folder(i) + "/x" + std::to_string(round % kFilesPerFolder), 500 + round + i);
            if (round % 2 == 0) AddFile(Folder(i) + "/r" + std::to_string(round), 7 + round);
        }
    });
}

// The folders are looked up ahead on a thread of their own while the writer gives some of them new
// versions: round after round, each folder's size is on its newest version, the one the writer added.
TEST_F(FolderScanAheadConcurrencyTest, SizesGoToTheFolderVersionsTheWriterAddedWhileTheLookupsRead) {
    std::set<unsigned int> cycle;
    FirstJob(kFilesPerFolder, cycle);
    if (HasFatalFailure()) return;
    RoundsOfChangesWhileTheScanReads(cycle, [&](int round) {
        // A third of the folders, another third each round, with the parent of one of them.
        for (int i = round % 3; i < kFolders; i += 3) AddFolder(Folder(i));
        AddFolder("/f" + std::to_string(round % 7));
    });
}

// A view of many ids is read ahead in two halves, each on a reader of its own; a node with versions
// in both halves counts by its newest valid one, in the upper half, whatever the lower half found
// of it: new versions of files, a folder given a new version, an empty folder made a file (the
// tree must not keep it as a folder: its file version would get a folder's size).
TEST_F(FolderScanAheadConcurrencyTest, HalvesReadApartCountEachNodeByItsNewestVersion) {
    constexpr int kFilesOfHalves = 55;  // the view then has ids enough for two readers
    const std::string emptied = "/e";  // an empty folder of the lower half, a file in the upper
    std::set<unsigned int> cycle;
    FirstJob(kFilesOfHalves, cycle, emptied);
    if (HasFatalFailure()) return;
    // Every file of the lowest folders again, with other sizes: their first versions lie in the
    // lower half, these in the upper.
    for (int i = 0; i < kFolders / 4; ++i) {
        for (int j = 0; j < kFilesOfHalves; ++j) AddFile(Folder(i) + "/x" + std::to_string(j), 1000 + i + j);
    }
    AddFolder(Folder(1));
    m_index.AddVersion(emptied, m_image, m_afile, ++m_time, 0, 0, "", false, 77);
    m_folders.erase(emptied);
    m_live[emptied] = 77;

    IndexStore::CloseIdle(m_index.Dir());
    IndexTransaction unit(m_index.Common().GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    m_app.SetWorkBesideFolderScan([] {}, m_index.Common().GetStore()->RowChangeCount());
    m_app.BeginFolderScanAhead(m_image, m_index.View(), cycle);
    const KeskError err = m_app.DoFullFolderSizeComputation(m_image, &m_index.View(), cycle);
    m_app.SetWorkBesideFolderScan(nullptr, 0);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_TRUE(unit.Commit().IsSuccess());
    for (const std::string& folder : m_folders) {
        EXPECT_EQ(StoredSize(folder), IdxTest::SumOfFilesBelow(m_live, folder)) << folder;
    }
    EXPECT_EQ(StoredSize(emptied), 77u);
}

// The commit's count of current items, tallied by the same scan: a node counts by its newest version
// wherever the scan read it. A file changed and then deleted keeps an older version that no job
// ended; it is not current, whether its two versions lie in the two halves or in one range of ids.
// A deleted file sent again while the scan reads is current.
TEST_F(FolderScanAheadConcurrencyTest, TheCountTakesEachNodeByItsNewestVersionWhereverTheScanReadIt) {
    constexpr int kFilesOfHalves = 55;  // the view then has ids enough for two readers
    std::set<unsigned int> cycle;
    FirstJob(kFilesOfHalves, cycle);
    if (HasFatalFailure()) return;
    const std::string apart = Folder(0) + "/x0";       // first version in the lower half
    const std::string together = Folder(0) + "/twice";  // both versions in the upper half
    const std::string resent = Folder(0) + "/x1";
    AddFile(apart, 5);
    AddFile(together, 6);
    AddFile(together, 7);
    for (const std::string& path : {apart, together, resent}) {
        m_index.Delete(path, m_image);
        m_live.erase(path);
    }

    IndexStore::CloseIdle(m_index.Dir());
    IndexTransaction unit(m_index.Common().GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    m_app.SetWorkBesideFolderScan([] {}, m_index.Common().GetStore()->RowChangeCount());
    m_app.BeginFolderScanAhead(m_image, m_index.View(), cycle);
    AddFile(resent, 8);
    KeskError err = m_app.DoFullFolderSizeComputation(m_image, &m_index.View(), cycle);
    m_app.SetWorkBesideFolderScan(nullptr, 0);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    err = m_index.Common().UpdateCurrentItemCount(m_image);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_TRUE(unit.Commit().IsSuccess());
    for (const std::string& folder : m_folders) {
        EXPECT_EQ(StoredSize(folder), IdxTest::SumOfFilesBelow(m_live, folder)) << folder;
    }
    uint64_t counted = 0;
    ASSERT_TRUE(m_index.Common().CountCurrentItems(m_image, counted).IsSuccess());
    EXPECT_EQ(counted, m_live.size() + m_folders.size() - 1);  // the top folder is not counted
}

}  // namespace
}  // namespace I2
