// Recomputing every file-system view of a database: the total of the view sizes, or a failure
// and no total at all when a view has no root version.
#include <gtest/gtest.h>

#include <string>

#include "support/DbTestFixture.h"
#include "base/Clock.h"
#include "dbmanager/DbPropsFile.h"
#include "messages/MessageClasses.h"

namespace I2 {
namespace {

// Builds small databases on disk and checks, through a fresh app object, the total that
// ComputeFolderSizeForDb gives and the connections it leaves open. MakeIndex writes the records
// and closes the database before a test goes back to it by name. Each test has a database name of
// its own, and the last one checks the stored time of a full computation instead of a size.
class FolderSizeForDbTest : public IdxTest::DbTestBase {
protected:
    // A database whose "default" view holds /d/f (size 300) and, with withRoot, a root version.
    void MakeIndex(const db_params_t& params, bool withRoot) {
        MakeDb(params);
        IdxTest::TestFSApp app;
        ASSERT_TRUE(app.OpenDb(params, DBMODE_WRITE).IsSuccess());
        CommonView* common = nullptr;
        FSView* view = nullptr;
        ASSERT_TRUE(app.OpenCommonView(common).IsSuccess());
        ASSERT_TRUE(app.OpenFsView("default", "C1", view).IsSuccess());
        uint32_t image = 0, afile = 0;
        ASSERT_TRUE(common->GetOrCreateImage(1, 2, 0x2, 100, "", image).IsSuccess());
        ASSERT_TRUE(common->GetOrCreateAfileId(11, 2, image, afile).IsSuccess());
        // Raised before each item, so with a root the three backup times are 11, 12 and 13, in the
        // order added.
        uint64_t time = 10;
        auto add = [&](const std::string& path, bool folder, uint64_t size) {
            uint32_t node = 0, parent = 0;
            bool isNew = false;
            ASSERT_TRUE(view->AddNode(image, afile, ++time, path, "", "", "", "", '/', true, folder, node, parent,
                                      isNew).IsSuccess());
            FSVersionItem item;
            item.backupTime = time;
            item.appSize = size;
            item.flags = folder ? 1 : 0;
            // Needs the node, parent and isNew that AddNode filled in just above, so the two calls
            // keep this order.
            ASSERT_TRUE(
                view->AddVersionWithNodeLock(image, afile, node, parent, "", item, false, false, isNew).IsSuccess());
        };
        // Without this call the view still gets /d and /d/f, but its root has no version.
        if (withRoot) add("/", true, 0);
        add("/d", true, 0);
        add("/d/f", false, 300);
        ASSERT_TRUE(app.CloseDb().IsSuccess());
    }
};

TEST_F(FolderSizeForDbTest, TotalIsTheSumOfTheViewSizes) {
    const db_params_t params("bs1", "db1");
    MakeIndex(params, true);
    IdxTest::TestFSApp app;
    unsigned long total = 0;
    KeskError err = app.ComputeFolderSizeForDb("bs1", "db1", total);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    // Both folders went in with size 0, so the 300 is the one file's, counted once although it
    // lies below /d and the root.
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(Connections(params, 1), 0);  // the database was closed
}

TEST_F(FolderSizeForDbTest, MissingRootVersionFailsWithoutPartialTotal) {
    const db_params_t params("bs1", "db2");
    MakeIndex(params, false);
    IdxTest::TestFSApp app;
    // Starts at a value other than zero, so a total reset to 0 on failure would show.
    unsigned long total = 5;
    KeskError err = app.ComputeFolderSizeForDb("bs1", "db2", total);
    EXPECT_EQ(err.GetErrNo(), 2);  // the view has no root version
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(Connections(params, 1), 0);
}

TEST_F(FolderSizeForDbTest, LastFullComputationTimeIsStoredOnDisk) {
    const db_params_t params("bs1", "db3");
    MakeIndex(params, true);
    Utils::FakeClock clock(1700000000);
    DbCache* cache = Cache(params);
    ASSERT_NE(cache, nullptr);
    ASSERT_TRUE(cache->UpdateLastFullSizeComputationTime().IsSuccess());
    Indexing::DbProps props;
    // Read back from disk, not from the cache object, so a time kept only in memory would fail
    // here.
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(params), props).IsSuccess());
    EXPECT_EQ(props.get(Indexing::DbProps::kLastFullSizeComputationTime), 1700000000);
}

}  // namespace
}  // namespace I2
