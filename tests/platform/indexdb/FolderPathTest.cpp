// A folder's path as the view reads it, in turn with other folders' paths and with folders it does
// not hold: under one read snapshot, and inside a write transaction that adds a folder between
// two reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexdb/IndexStore.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

constexpr uint32_t kNoFolder = 999999;

// The path read for each node, or "-" for none.
std::vector<std::string> PathsOf(FSView& view, const std::vector<uint32_t>& nodes) {
    std::vector<std::string> paths;
    for (const uint32_t node : nodes) {
        std::string path = "stale";
        paths.push_back(view.GetPathForDir(node, path) ? path : "-");
    }
    return paths;
}

TEST(FolderPathTest, EachReadAnswersItsOwnFolder) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    ASSERT_NE(AddItem(view, "/a", true), 0u);
    ASSERT_NE(AddItem(view, "/a/x", false), 0u);
    ASSERT_NE(AddItem(view, "/b", true), 0u);
    ASSERT_NE(AddItem(view, "/b/c", true), 0u);
    const uint32_t a = view.DirectoryExists("/a");
    const uint32_t b = view.DirectoryExists("/b");
    const uint32_t c = view.DirectoryExists("/b/c");
    ASSERT_TRUE(a != 0 && b != 0 && c != 0);
    const std::vector<uint32_t> nodes = {a, a, b, a, kNoFolder, a, c, c, kNoFolder, b};
    const std::vector<std::string> expected = {"/a", "/a", "/b", "/a", "-", "/a", "/b/c", "/b/c", "-", "/b"};

    EXPECT_EQ(PathsOf(view, nodes), expected);
    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        EXPECT_EQ(PathsOf(view, nodes), expected);
    }

    IndexTransaction unit(view.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    EXPECT_EQ(PathsOf(view, nodes), expected);
    EXPECT_EQ(view.DirectoryExists("/d"), 0u);
    ASSERT_NE(AddItem(view, "/d", true), 0u);
    const uint32_t d = view.DirectoryExists("/d");
    ASSERT_NE(d, 0u);
    EXPECT_EQ(PathsOf(view, {a, d, a, d}), (std::vector<std::string>{"/a", "/d", "/a", "/d"}));
    unit.Rollback();
    EXPECT_EQ(PathsOf(view, {a, d, b}), (std::vector<std::string>{"/a", "-", "/b"}));
}

}  // namespace
