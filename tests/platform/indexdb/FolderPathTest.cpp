// A folder's path as the view reads it, in turn with other folders' paths and with folders it does
// not hold: under one read snapshot, and inside a write transaction that adds a folder between
// two reads. The object GUIDs of nodes, which their folders' paths give, read the same way.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NodeObjectGuids.h"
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

// The folder node each item's node lies under, by the item's path.
std::vector<uint32_t> ParentsOf(FSView& view, const std::vector<std::string>& paths) {
    std::vector<uint32_t> parents;
    for (const std::string& path : paths) {
        uint32_t node = 0, parent = 0;
        bool isNew = true;
        const KeskError err = view.AddNode(1, 1, 100, path, "", "", "", "", '/', true, false, node, parent, isNew);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_FALSE(isNew) << path;
        NodeTableCursor* cursor = view.GetNodeTable()->SearchByNodeId(node, kCompareExact);
        parents.push_back(cursor->IsOK() ? cursor->GetParentId() : 0);
    }
    return parents;
}

// A walk that goes down the tree and back up, inside one transaction, puts each item under the
// folder of its own path, and a folder a rolled-back unit made is made again for the next item.
TEST(FolderPathTest, ItemsOfAWalkBackUpTheTreeLieUnderTheirOwnFolders) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    IndexTransaction transaction(view.GetStoreShared());
    ASSERT_TRUE(transaction.Begin().IsSuccess());
    const std::vector<std::pair<std::string, bool>> walk = {
        {"/a", true},       {"/a/b", true}, {"/a/b/c", true}, {"/a/b/c/f1", false}, {"/a/f2", false},
        {"/a/b/f3", false}, {"/ab", true},  {"/ab/f4", false}, {"/a/b/c/f5", false}, {"/a/f6", false},
    };
    for (const auto& [path, isFolder] : walk) ASSERT_NE(AddItem(view, path, isFolder), 0u) << path;
    const uint32_t a = view.DirectoryExists("/a");
    const uint32_t b = view.DirectoryExists("/a/b");
    const uint32_t c = view.DirectoryExists("/a/b/c");
    const uint32_t ab = view.DirectoryExists("/ab");
    ASSERT_TRUE(a != 0 && b != 0 && c != 0 && ab != 0);
    EXPECT_EQ(ParentsOf(view, {"/a/b/c/f1", "/a/f2", "/a/b/f3", "/ab/f4", "/a/b/c/f5", "/a/f6"}),
              (std::vector<uint32_t>{c, a, b, ab, c, a}));

    {
        IndexTransaction unit(view.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        ASSERT_NE(AddItem(view, "/a/e", true), 0u);
        ASSERT_NE(AddItem(view, "/a/e/f7", false), 0u);
        unit.Rollback();
    }
    EXPECT_EQ(view.DirectoryExists("/a/e"), 0u);
    ASSERT_NE(AddItem(view, "/a/e/f8", false), 0u);
    const uint32_t e = view.DirectoryExists("/a/e");
    ASSERT_NE(e, 0u);
    EXPECT_EQ(ParentsOf(view, {"/a/e/f8", "/a/f2"}), (std::vector<uint32_t>{e, a}));
    EXPECT_EQ(PathsOf(view, {e}), (std::vector<std::string>{"/a/e"}));
    ASSERT_TRUE(transaction.Commit().IsSuccess());
    EXPECT_TRUE(view.PathExists("/a/e/f8"));
    EXPECT_FALSE(view.PathExists("/a/e/f7"));
}

// The object GUID each node's row gives.
std::vector<std::string> GuidsOf(FSView& view, const std::vector<uint32_t>& nodes) {
    std::vector<std::string> guids;
    for (const uint32_t node : nodes) {
        NodeTableCursor* cursor = view.GetNodeTable()->SearchByNodeId(node, kCompareExact);
        guids.push_back(cursor->IsOK() ? cursor->GetObjectGuid() : "-");
    }
    return guids;
}

std::vector<std::string> GuidsOfPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> guids;
    for (const std::string& path : paths) guids.push_back(PathGuidBytes(path, false, '/'));
    return guids;
}

// A file node whose object GUID is the one its path gives; its node id.
uint32_t AddFileNode(FSView& view, const std::string& path) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    const KeskError err = view.AddNode(1, 1, 100, path, "", "", PathGuidBytes(path, false, '/'), "", '/', true,
                                       false, node, parent, isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return node;
}

// Nodes of two folders in turn get their own paths' GUIDs, with or without a read snapshot; a
// later snapshot sees a folder's path changed after an earlier one read it.
TEST(FolderPathTest, NodeGuidsFollowTheirFoldersUnderEachSnapshot) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    ASSERT_NE(AddItem(view, "/a", true), 0u);
    ASSERT_NE(AddItem(view, "/b", true), 0u);
    const uint32_t x = AddFileNode(view, "/a/x");
    const uint32_t y = AddFileNode(view, "/a/y");
    const uint32_t z = AddFileNode(view, "/b/z");
    const std::vector<uint32_t> nodes = {x, y, z, x, z, z, y};
    const std::vector<std::string> expected = GuidsOfPaths({"/a/x", "/a/y", "/b/z", "/a/x", "/b/z", "/b/z", "/a/y"});

    EXPECT_EQ(GuidsOf(view, nodes), expected);
    {
        IndexReadSnapshot snapshot(view.GetStoreShared());
        EXPECT_EQ(GuidsOf(view, nodes), expected);
        EXPECT_EQ(GuidsOf(view, {x}), GuidsOfPaths({"/a/x"}));
    }

    const uint32_t a = view.DirectoryExists("/a");
    DirectoryTableCursor* folder = view.GetDirectoryTable()->SearchByNodeId(a, kCompareExact);
    ASSERT_TRUE(folder->IsOK());
    folder->SetPath("/c");
    ASSERT_EQ(folder->UpdateRecord(), 0);
    IndexReadSnapshot snapshot(view.GetStoreShared());
    EXPECT_EQ(GuidsOf(view, {x, z, y}), GuidsOfPaths({"/c/x", "/b/z", "/c/y"}));
}

}  // namespace
