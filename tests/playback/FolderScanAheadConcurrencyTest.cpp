// The scan a full folder-size computation begins ahead reads the index on a thread of its own while
// the writer goes on adding versions in its transaction (new versions of files, new files): round
// after round, the sizes the computation writes are those of the files below each folder.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/IdxUnixFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "playback/FolderSizeComputation.h"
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
    uint64_t StoredSize(const std::string& folder) {
        const uint32_t node = m_index.View().DirectoryExists(folder);
        EXPECT_NE(node, 0u) << folder;
        return m_index.View().GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown)->GetAppSize();
    }

    IndexFixture m_index;
    ScanAheadApp m_app;
    uint32_t m_image = 0, m_afile = 0;
    uint64_t m_time = 1000;
    std::map<std::string, uint64_t> m_live;
    std::set<std::string> m_folders;
};

TEST_F(FolderScanAheadConcurrencyTest, SizesCountWhatTheWriterAddedWhileTheScanRead) {
    m_image = m_index.AddJob(1, 0x2, 100, 200);
    m_afile = m_index.AddAfile(11, m_image);
    AddFolder("/");
    for (int i = 0; i < 7; ++i) AddFolder("/f" + std::to_string(i));
    for (int i = 0; i < kFolders; ++i) {
        AddFolder(Folder(i));
        for (int j = 0; j < kFilesPerFolder; ++j) AddFile(Folder(i) + "/x" + std::to_string(j), 10 + i + j);
    }
    std::set<unsigned int> cycle;
    ASSERT_TRUE(GetLatestCycleAfileIds(&m_index.Common(), cycle, m_image).IsSuccess());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        IndexStore::CloseIdle(m_index.Dir());
        IndexTransaction unit(m_index.Common().GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        int besideRuns = 0;
        m_app.SetWorkBesideFolderScan([&] { ++besideRuns; }, m_index.Common().GetStore()->RowChangeCount());
        m_app.BeginFolderScanAhead(m_image, m_index.View(), cycle);
        // While the thread reads, the writer adds versions of known files (what the scan ahead
        // counted of them gives way to these), and in the even rounds new files too (their rows
        // are not all versions: the computation then scans for itself).
        for (int i = 0; i < kFolders; i += 3) {
            AddFile(Folder(i) + "/x" + std::to_string(round % kFilesPerFolder), 500 + round + i);
            if (round % 2 == 0) AddFile(Folder(i) + "/r" + std::to_string(round), 7 + round);
        }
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

}  // namespace
}  // namespace I2
